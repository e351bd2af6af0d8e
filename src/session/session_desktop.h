#pragma once
// The session's seams on this computer's desktop: input injection through XTest, display wake,
// the key map and display list from the X server, and display-sleep inhibition. One call
// builds them all for the application (and the test programs that stand in for it).

#include <memory>

#include "features/file_transfer_manager.h"
#include "hostcore/display_wake.h"
#include "hostcore/input_injector.h"
#include "platform/serial_queue.h"
#include "session/session_audio.h"
#include "session/session_features.h"
#include "session/session_manager.h"
#include "session/session_screens.h"
#include "session/session_shield_desktop.h"
#include "session/session_streaming.h"

namespace tavrin {

// The input injector as the session drives it. Called only on the input queue.
class InjectorSessionInput final : public SessionInput {
 public:
  explicit InjectorSessionInput(std::unique_ptr<InputInjector> injector)
      : injector_(std::move(injector)) {}
  void moveRelative(double dx, double dy) override { injector_->moveRelative(dx, dy); }
  void moveNormalized(double x, double y, uint32_t display) override {
    injector_->moveNormalized(x, y, display);
  }
  void button(int b, bool down, int clicks, uint64_t flags) override {
    injector_->button(b, down, clicks, flags);
  }
  void scroll(double dx, double dy) override { injector_->scroll(dx, dy); }
  void key(uint16_t code, bool down, uint64_t flags) override { injector_->key(code, down, flags); }
  void tapKey(uint16_t code, uint64_t flags) override { injector_->tapKey(code, flags); }
  void typeUnicode(const std::string& text, bool abc) override { injector_->typeUnicode(text, abc); }
  void pasteText(const std::string& text) override { injector_->pasteText(text); }
  void releaseAll() override { injector_->releaseAll(); }
  void setConfine(std::optional<SessionRect> rect) override;
  InputInjector& injector() { return *injector_; }

 private:
  std::unique_ptr<InputInjector> injector_;
};

// Display wake for the session; whether the screen is locked is not known here (false).
class WakeLockState final : public SessionLockState {
 public:
  explicit WakeLockState(std::shared_ptr<DisplayWake> wake) : wake_(std::move(wake)) {}
  bool isDisplayAsleep() const override { return wake_->isAsleep(); }
  bool wakeDisplay(const std::string& reason, std::chrono::seconds timeout) override {
    return wake_->wake(reason, double(timeout.count()));
  }

 private:
  std::shared_ptr<DisplayWake> wake_;
};

struct DesktopSeams {
  SessionFeatures features;
  std::shared_ptr<SessionScreenReporter> screens;  // connect with setSender once the manager exists
  std::shared_ptr<SessionStreamer> streamer;       // attach once the manager exists
  std::shared_ptr<FileTransferManager> files;      // bound once the manager exists
  std::shared_ptr<ShieldSeams> shield;             // screen shield, lock and remote unlock
  std::shared_ptr<DesktopAudio> audio;             // voice relay and host audio mute
};

// Builds the desktop seams on the X server of $DISPLAY. Without an X server, input, key map and
// display list stay the do-nothing defaults (logged once); the screen stream is always there
// (its capture then fails to start and the device is told). `main` and `mainTimers` are the
// application's main runner and a timer source firing on it; `pasteboard` may be empty (paste
// is then dropped with a warning, and the clipboard is not shared).
DesktopSeams makeDesktopSeams(TaskRunner& main, TimerSource& mainTimers,
                              std::shared_ptr<Pasteboard> pasteboard = {});

// Connects the screens reporter to the manager's control channel.
void connectDesktopSeams(DesktopSeams& seams, const std::shared_ptr<SessionManager>& manager);

}  // namespace tavrin
