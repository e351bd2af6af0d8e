#pragma once
// The objects the session manager drives, as the session layer sees them. Each feature plugs
// its own object in through one of these interfaces; until it does, the manager uses the
// do-nothing implementation beside it, so every message the dispatcher routes reaches a
// handler. The comment on each interface says on which queue the manager calls it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/virtual_monitor_preset.h"
#include "platform/virtual_displays.h"
#include "protocol/messages.h"

namespace tavrin {

struct SessionRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Input injection. Called only on the input queue ("korvel.input"); calls may block it.
class SessionInput {
 public:
  virtual ~SessionInput() = default;
  virtual void moveRelative(double dx, double dy) {}
  virtual void moveNormalized(double x, double y, uint32_t displayID) {}
  virtual void button(int button, bool down, int clickCount, uint64_t flags) {}
  virtual void scroll(double dx, double dy) {}
  virtual void key(uint16_t keyCode, bool down, uint64_t flags) {}
  virtual void tapKey(uint16_t keyCode, uint64_t flags) {}
  virtual void typeUnicode(const std::string& text, bool switchToABC) {}
  virtual void pasteText(const std::string& text) {}
  virtual void releaseAll() {}
  virtual void setConfine(std::optional<SessionRect> rect) {}
};

// The screen stream: starting, stopping and steering it. Called on the session queue.
class SessionStreaming {
 public:
  virtual ~SessionStreaming() = default;
  virtual bool running() const { return false; }
  virtual void start(const KVLRtcStart& request) {}
  virtual void stop() {}
  // Closes the stream at the session's end, detaching every callback first.
  virtual void closeForSessionEnd() {}
  virtual void viewportChanged(const KVLViewport& viewport) {}
  virtual void setAnswer(const std::string& sdp) {}
  virtual void addRemoteCandidate(const std::string& mid, int32_t index,
                                  const std::string& candidate) {}
  virtual void repeatLastFrame() {}
  virtual void updateRegion(double x, double y, double w, double h) {}
  // The display being captured, 0 when none.
  virtual uint32_t capturedDisplay() const { return 0; }
  // Stops the pointer and cursor samplers of the session.
  virtual void stopPointerAndCursor() {}
};

// Clipboard sync. Called on the main queue.
class SessionClipboard {
 public:
  virtual ~SessionClipboard() = default;
  virtual void applyRemote(const std::string& text) {}
  // An image (PNG) from the device, received as a clipboard file transfer.
  virtual void applyRemoteImage(const std::vector<uint8_t>& png) {}
  virtual void start() {}
  virtual void stop() {}
  // Where new local text and images go (called on the main queue). Set once by the session
  // manager when it is created, before any session.
  virtual void setLocalHandlers(std::function<void(std::string)> onText,
                                std::function<void(std::vector<uint8_t>)> onImage) {}
};

// Push-to-talk voice relay. Called on the session queue (the relay moves to its own queue).
class SessionVoice {
 public:
  virtual ~SessionVoice() = default;
  virtual void ptt(const KVLVoicePtt& message) {}
  virtual void chunk(const KVLVoiceChunk& message) {}
  virtual void sessionEnded() {}
};

// The screen shield policy and remote unlock. Called on the session queue.
class SessionShield {
 public:
  virtual ~SessionShield() = default;
  // The device's shield mode changed (`away` absent: decide by the peer address).
  virtual void apply(KVLScreenShield::Mode mode, std::optional<bool> away) {}
  virtual void sessionBegan() {}
  virtual void endShield(bool intentional, bool switching) {}
  virtual bool isOn() const { return false; }
  // On the main queue: re-applies the blackout after the display woke.
  virtual void refreshBlackout() {}
  // A stream starts; `localCursor`: the device draws the pointer itself, so a shielded
  // computer hides its own.
  virtual void streamStarting(bool localCursor) {}
  // The stream's display is chosen (display id, 0 = main): the shield keeps its windows off it.
  virtual void streamDisplay(uint32_t displayID) {}
  // The stream ended: no display is captured any more.
  virtual void streamStopped() {}
  // The user takes the shield down at this computer, whatever the device asked for.
  virtual void turnOff() {}
  // The lock watcher reported the screen locked or unlocked.
  virtual void lockStateChanged(bool locked) {}
};

// Remote unlock. Called on the session queue.
class SessionUnlock {
 public:
  virtual ~SessionUnlock() = default;
  // Takes the password; the implementation wipes it once used.
  virtual void attemptUnlock(std::string&& password) {}
  // The screen was reported unlocked: every device's failures are forgotten and any attempt
  // still being typed or judged is stale.
  virtual void screenUnlocked() {}
};

// File transfers of the session. Called on the session queue.
class ControlChannel;
class SessionFiles {
 public:
  virtual ~SessionFiles() = default;
  // Takes over an authenticated file channel of the session's device (its message and close
  // handlers), sending at most `rateBytesPerSec`.
  virtual void attach(std::shared_ptr<ControlChannel> channel, double rateBytesPerSec) {}
  // The user's file commands: queue files for the device, cancel a transfer of either
  // direction, clear the finished rows of the list.
  virtual void send(const std::vector<std::filesystem::path>& files) {}
  virtual void cancel(const std::string& id) {}
  virtual void clearFinished() {}
  // Unintended end: transfers wait for the device to return.
  virtual void detach() {}
  // Intended end: queued outgoing files fail.
  virtual void reset() {}
  // Clipboard images travel as file transfers. Queues a PNG for the device, replacing one not
  // yet offered.
  virtual void sendClipboardImage(std::vector<uint8_t> png) {}
  // Where received clipboard images go (called on the main queue) and whether a clipboard offer
  // may be taken (asked on the session queue). Set once by the session manager.
  virtual void setClipboardHooks(std::function<void(std::vector<uint8_t>)> onImage,
                                 std::function<bool()> accept) {}
};

// Key map, display list and screen observation. Called on the main queue.
class SessionScreens {
 public:
  virtual ~SessionScreens() = default;
  virtual void sendKeyMap(bool force) {}
  // `deviceKind` (KVLHello::DeviceKind number) labels the virtual entries.
  virtual void sendDisplayList(int deviceKind) {}
  virtual void observeScreens(bool on) {}
};

// Main-queue features with a single call each at the session's end.
class SessionDesktop {
 public:
  virtual ~SessionDesktop() = default;
  virtual void setProbeLevel(uint32_t level) {}    // measurement patch grey level 0...3
  virtual void hidePatch() {}
  // Shows the measurement patch on display `displayID` (0: the main display) and returns its
  // centre in that display's normalised coordinates; nullopt when it is not on that display.
  virtual std::optional<std::pair<float, float>> showPatch(uint32_t displayID) { return std::nullopt; }
  // Mutes this computer's own speakers while a stream carries its sound (false restores them).
  virtual void setHostAudioMuted(bool muted) {}
};

// The session's virtual monitor: a display shaped for the device. Called on the main queue;
// every `done` is called exactly once, on the main queue, with the monitor's display id or
// nullopt when there is no monitor (the do-nothing monitor never makes one).
class SessionVirtualMonitor {
 public:
  using Done = std::function<void(std::optional<uint32_t> displayID)>;
  struct Shape {
    VirtualMonitorPreset preset;
    bool mirror = false;  // the physical displays show it too
    std::string name;
    SizeMm sizeMm;
    std::optional<std::vector<PointSize>> registerSizes;  // nullopt: the default sizes
  };
  virtual ~SessionVirtualMonitor() = default;
  // Creates the monitor for a stream start, or reshapes the one there.
  virtual void prepare(const Shape& shape, Done done) { done(std::nullopt); }
  // Reshapes the monitor for a new viewport during a stream.
  virtual void switchTo(const VirtualMonitorPreset& preset, Done done) { done(std::nullopt); }
  virtual std::optional<uint32_t> displayID() const { return std::nullopt; }
  // Removes the monitor (at the session's end, or when a stream shows a physical display).
  virtual void destroy() {}
  // Removes the monitor at once, also where destroy() would wait for mirroring displays to
  // settle: the host quits.
  virtual void destroyNow() { destroy(); }
};

// Screen lock state and display wake.
class SessionLockState {
 public:
  virtual ~SessionLockState() = default;
  virtual bool isLocked() const { return false; }
  virtual bool isDisplayAsleep() const { return false; }
  // Blocks (called on the input queue) for up to `timeout`.
  virtual bool wakeDisplay(const std::string& reason, std::chrono::seconds timeout) {
    return true;
  }
};

// Keeps the display awake while a session runs. Called on the session queue.
class DisplaySleepInhibitor {
 public:
  virtual ~DisplaySleepInhibitor() = default;
  // Returns an assertion id, 0 when the inhibition could not be taken.
  virtual uint32_t acquire(const std::string& reason) { return 0; }
  virtual void release(uint32_t id) {}
};

struct SessionFeatures {
  std::shared_ptr<SessionInput> input = std::make_shared<SessionInput>();
  std::shared_ptr<SessionStreaming> streaming = std::make_shared<SessionStreaming>();
  std::shared_ptr<SessionClipboard> clipboard = std::make_shared<SessionClipboard>();
  std::shared_ptr<SessionVoice> voice = std::make_shared<SessionVoice>();
  std::shared_ptr<SessionShield> shield = std::make_shared<SessionShield>();
  std::shared_ptr<SessionUnlock> unlock = std::make_shared<SessionUnlock>();
  std::shared_ptr<SessionFiles> files = std::make_shared<SessionFiles>();
  std::shared_ptr<SessionScreens> screens = std::make_shared<SessionScreens>();
  std::shared_ptr<SessionDesktop> desktop = std::make_shared<SessionDesktop>();
  std::shared_ptr<SessionVirtualMonitor> virtualMonitor = std::make_shared<SessionVirtualMonitor>();
  std::shared_ptr<SessionLockState> lockState = std::make_shared<SessionLockState>();
  std::shared_ptr<DisplaySleepInhibitor> sleepInhibitor = std::make_shared<DisplaySleepInhibitor>();
};

}  // namespace tavrin
