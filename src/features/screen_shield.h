#pragma once
// ScreenShield keeps the people in front of this computer from seeing the remote work: it turns
// the panels black through their gamma ramps (scan-out only, so the screen capture still sees
// the desktop), puts a black, labelled, click-through window on every display that is not being
// captured, and can hide the pointer. While the panels are black their original ramps are kept
// in a settings store, so a host that dies meanwhile gives them back at its next start
// (restoreLeftBlackout()).
//
// Owned by the session's desktop seams (one per process). Threads: every call on the main
// queue; screen changes arrive on the ScreenChanges thread and are posted there. Callbacks
// hold the shield weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_changes.h"
#include "platform/serial_queue.h"
#include "platform/settings_store.h"
#include "platform/shield_desktop.h"

namespace tavrin {

class ScreenShield : public std::enable_shared_from_this<ScreenShield> {
 public:
  static constexpr std::string_view kLabel = "この Mac はリモートで操作されています（Tavrin）";
  // Settings key of the ramps kept while blacked out.
  static constexpr const char* kSavedRampsKey = "shieldSavedGamma";

  struct Config {
    std::shared_ptr<ShieldDesktop> desktop;
    std::shared_ptr<ScreenChanges> screenChanges;  // may be empty: no rebuild on changes
    TaskRunner* main = nullptr;                    // the queue every call runs on
    std::shared_ptr<SettingsStore> state;          // may be empty: ramps kept in memory only
    // Displays the blackout must skip (the virtual monitor); empty function: none.
    std::function<std::vector<uint32_t>()> excludedDisplays;
  };

  static std::shared_ptr<ScreenShield> create(Config config);
  // Undoes the blackout and the hidden pointer.
  ~ScreenShield();

  // Puts back ramps that a host which ended while blacked out left in the settings store.
  void restoreLeftBlackout();

  // Windows, blackout, and following screen changes; nothing when already active.
  void show();
  // Undoes blackout and hidden pointer; if active, removes the windows and stops following.
  void hide();
  // If active, applies the blackout again (after a screen change or a display wake).
  void refreshBlackout();
  // Hides or shows the pointer, once per change.
  void setCursorHidden(bool hidden);
  // The display being streamed (display id, 0 = main; none: nothing). Its panel stays black,
  // but it gets no window, since a window on it would be in the picture.
  void setCapturedDisplay(std::optional<uint32_t> display);

  bool active() const { return active_; }
  bool blackedOut() const { return blackedOut_; }
  bool cursorHidden() const { return cursorHidden_; }
  std::vector<uint32_t> windowIDs() const;

 private:
  explicit ScreenShield(Config config) : config_(std::move(config)) {}
  void rebuildWindows();
  void removeWindows();
  void setBlackout(bool on);
  bool blackOutScreen(const ShieldDesktop::Screen& screen);
  void saveRamps();
  void screensChanged();

  Config config_;
  bool active_ = false;
  bool blackedOut_ = false;
  bool cursorHidden_ = false;
  std::optional<uint32_t> capturedDisplay_;
  std::vector<uint32_t> windows_;
  std::map<uint32_t, GammaRamp> savedRamps_;  // CRTC -> ramps before the blackout
  std::unique_ptr<ScreenChanges::Watch> screenWatch_;
};

// The kept ramps as bytes, and back (nullopt for bytes that are not a valid record).
std::string encodeGammaRamps(const std::map<uint32_t, GammaRamp>& ramps);
std::optional<std::map<uint32_t, GammaRamp>> decodeGammaRamps(const std::string& bytes);

}  // namespace tavrin
