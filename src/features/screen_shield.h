#pragma once
// ScreenShield keeps the people in front of this computer from seeing the remote work: it turns
// the panels black through their gamma ramps (scan-out only, so the screen capture still sees
// the desktop), puts a black, labelled, click-through window on every display that overlaps no
// captured area, and can hide the pointer. While the panels are black their original ramps are
// kept in a settings store, so a host that dies meanwhile gives them back at its next start
// (restoreLeftBlackout()).
//
// The ramps are read back after every write, and again about once a second while active: a
// ramp another client rewrote (a night-light tool) is set black again. A display is "covered"
// when its panel reads back black, it carries a shield window that no other window lies above,
// or it is excluded (nobody sits in front of it); covered() tells whether every display is, and onCoverageChanged reports
// each change. The windows and the ramps are touched only when what they should be changed,
// so a burst of screen-change notices applies nothing twice.
//
// Owned by the session's desktop seams (one per process). Threads: every call on the main
// queue; screen changes arrive on the ScreenChanges thread and the periodic check on the
// timer source's thread, and both are posted there. Callbacks hold the shield weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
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
  // How often the ramps are checked while active.
  static constexpr std::chrono::seconds kCheckPeriod{1};

  struct Config {
    std::shared_ptr<ShieldDesktop> desktop;
    std::shared_ptr<ScreenChanges> screenChanges;  // may be empty: no rebuild on changes
    TaskRunner* main = nullptr;                    // the queue every call runs on
    std::shared_ptr<SettingsStore> state;          // may be empty: ramps kept in memory only
    // Displays the blackout must skip (the virtual monitor); empty function: none.
    std::function<std::vector<uint32_t>()> excludedDisplays;
    // Runs the periodic ramp check (work is posted to `main`); nullptr: no periodic check.
    TimerSource* timers = nullptr;
  };

  static std::shared_ptr<ScreenShield> create(Config config);
  // Undoes the blackout and the hidden pointer.
  ~ScreenShield();

  // Gives back the panels an earlier run left black (a host killed while shielded, or one whose
  // quit could make nothing safe to show). Only where that run left a trace: its record in the
  // settings store, whole or damaged, or a store file that could not be read; without one
  // nothing is touched (an X server may start with black ramps of its own: Xvfb's are all zero).
  //  - Every panel that reads back black (the record's CRTCs and the displays') gets the ramps
  //    the record holds for it, or, where the record holds none that fits, a linear ramp: a
  //    black ramp is never a user's setting.
  //  - That happens only once `desktopSafe` (when given: it locks the screen or puts the
  //    displays to sleep) returned true, since whatever the earlier run's device did shows once
  //    the panels light. When it returns false the panels stay black, and the record stays,
  //    holding the ramps to give back for each of them (the next start, or the next shield's
  //    end, uses them).
  //  - A record none of whose panels is black (the X server restarted) is dropped without
  //    calling `desktopSafe`.
  // The record goes once no panel it covers is black any more; each case is logged.
  void restoreLeftBlackout(const std::function<bool()>& desktopSafe = nullptr);

  // Windows, blackout, and following screen changes; nothing when already active.
  void show();
  // Undoes blackout and hidden pointer; if active, removes the windows and stops following.
  // With `stillSafe`, asked once the panels have their ramps back: a false answer makes them
  // black again and leaves the shield as it was (up, its ramps stored); hide() then returns
  // false.
  bool hide(const std::function<bool()>& stillSafe = nullptr);
  // The end of a host that could not make the desktop safe to show: stops following, keeps the
  // panels black and the ramps stored (the next start, or the next show()'s hide(), gives them
  // back), gives back the pointer.
  void leaveDark();
  // Whether the desktop still answers.
  bool desktopConnected() const { return config_.desktop->connected(); }
  // If active, applies the blackout again (after a screen change or a display wake).
  void refreshBlackout();
  // Hides or shows the pointer, once per change.
  void setCursorHidden(bool hidden);
  // The display being streamed (display id, 0 = main; none: nothing). Its panel stays black,
  // but no display overlapping its area gets a window, since a window there would be in the
  // picture (a mirrored or cloned output shares the area under another id).
  void setCapturedDisplay(std::optional<uint32_t> display);
  // Told with covered() after show() and each time it changes while active.
  void setOnCoverageChanged(std::function<void(bool covered)> callback);

  bool active() const { return active_; }
  // Active, and every display is black, under a shield window, or excluded.
  bool covered() const { return active_ && covered_.value_or(false); }
  bool blackedOut() const { return blackedOut_; }
  bool cursorHidden() const { return cursorHidden_; }
  std::vector<uint32_t> windowIDs() const;

 private:
  using Screens = std::vector<ShieldDesktop::Screen>;

  explicit ScreenShield(Config config) : config_(std::move(config)) {}
  // Brings windows, ramps and coverage up to date with the displays as they are now.
  void apply();
  void updateWindows(const Screens& screens);
  void removeWindows();
  // `rampsBack`: the panels already have their ramps.
  void undoBlackout(bool rampsBack = false);
  void giveRampsBack();
  void blackAgain();
  void blackOut(const Screens& screens, const std::vector<uint32_t>& excluded);
  bool blackOutScreen(const ShieldDesktop::Screen& screen);
  bool blackOutCrtc(uint32_t crtc);
  void loadRecord();
  void saveRecord();
  std::optional<DisplayInfo> capturedArea(const Screens& screens);
  void updateCoverage(const Screens& screens, const std::vector<uint32_t>& excluded);
  void screensChanged();
  void scheduleCheck();

  Config config_;
  bool active_ = false;
  bool blackedOut_ = false;
  bool cursorHidden_ = false;
  std::optional<bool> covered_;  // none until the first apply after show()
  std::function<void(bool)> onCoverageChanged_;
  std::optional<uint32_t> capturedDisplay_;
  std::optional<DisplayInfo> lastCapturedArea_;  // where the captured display was last seen
  std::vector<uint32_t> windows_;
  std::vector<DisplayInfo> windowDisplays_;       // the displays meant to carry a window
  std::map<uint32_t, uint32_t> windowed_;         // display -> the window it carries
  std::set<uint32_t> darkDisplays_;               // displays whose ramps read back black
  std::set<uint32_t> darkCrtcs_;                  // CRTCs whose ramps read back black
  std::set<uint32_t> rewrittenCrtcs_;             // CRTCs found rewritten (warned once each)
  std::map<uint32_t, GammaRamp> savedRamps_;      // CRTC -> ramps before the blackout
  // CRTC -> ramps to give back, as the settings store keeps them: savedRamps_ and what an
  // earlier blackout left for panels still black. A CRTC found black takes its ramps from here.
  std::map<uint32_t, GammaRamp> record_;
  std::unique_ptr<ScreenChanges::Watch> screenWatch_;
  std::shared_ptr<Cancelable> check_;
  uint64_t checkGeneration_ = 0;  // raised by show() and hide(): older checks stop
};

// The kept ramps as bytes, and back (nullopt for bytes that are not a valid record).
std::string encodeGammaRamps(const std::map<uint32_t, GammaRamp>& ramps);
std::optional<std::map<uint32_t, GammaRamp>> decodeGammaRamps(const std::string& bytes);

}  // namespace tavrin
