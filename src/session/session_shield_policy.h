#pragma once
// When the screen shield is up: the device's mode (off, on, or automatic, where it follows the
// device's away flag or, without one, whether the device comes through Tailscale), the user's
// turn-off from the panel, a 60-second grace after a lost session waiting for the device to
// return, and at the shield's end the lock (when "lockWhenShieldEnds" allows) followed one
// second later by taking the shield down. The shield state goes to the device
// (`screen_shield_state`) and to the application (the status's `shielded`). The device is told
// the shield is on only while every display is black or under a shield window: a display whose
// panel cannot be made black, or that a night-light tool keeps lighting, and that carries no
// window (the streamed one) makes it `on` false until the shield covers it again.
//
// The shield's end keeps the order every end of a shield keeps (ShieldEndGuard, which the
// host's quit runs too): first the session's last input and then the virtual monitor go while
// the panels are black; then the lock, which must show in the lock state after the request
// (within kLockConfirmTimeout; a screen saver already on before it proves nothing), else the
// displays sleep instead; kHideAfterLock later a lock is read afresh (gone: the displays sleep
// first); then the ramps come back and the lock or sleep is read once more, the panels made
// black again when it no longer holds. When neither lock nor sleep can be had, the shield stays
// up (the panel's turn-off or the device's next session takes it down). The host's quit ends a
// shield that is up itself, since no timer of the session outlives it.
//
// Owned by the session's desktop seams; attach() once the manager exists. Threads: every
// SessionShield call on the session queue (refreshBlackout() on the main queue); the shield and
// the lock run on the main queue; timers come from the manager's timer source (session queue).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "features/screen_shield.h"
#include "features/shield_end_guard.h"
#include "platform/display_power.h"
#include "platform/screen_lock.h"
#include "platform/settings_store.h"
#include "session/session_features.h"

namespace tavrin {

class SessionManager;

class ShieldPolicy final : public SessionShield, public std::enable_shared_from_this<ShieldPolicy> {
 public:
  static constexpr std::chrono::seconds kGrace{60};
  static constexpr std::chrono::milliseconds kHideAfterLock{1000};
  static constexpr std::chrono::seconds kLockConfirmTimeout{5};

  struct Config {
    std::shared_ptr<ScreenShield> shield;   // used on `main`
    std::shared_ptr<ScreenLocker> locker;   // used on `main`
    std::shared_ptr<LockStateSource> lockState;  // confirms the lock; empty: never confirmed
    std::shared_ptr<DisplayPower> displays;  // sleep() on `main`, when the lock fails
    TaskRunner* main = nullptr;
    // The time the shield's end steps by, as the manager's timer source fires; nullptr: the
    // system's clock.
    const Clock* clock = nullptr;
    // On `main`, at the shield's end before the lock: gives back what changes the screen (the
    // virtual monitor and the layout it changed). May be empty.
    std::function<void()> giveBackScreen;
    // "lockWhenShieldEnds", read each time the shield ends (true when absent or not a Boolean).
    std::function<bool()> lockWhenShieldEnds;
  };

  explicit ShieldPolicy(Config config) : config_(std::move(config)) {}
  // The setting "lockWhenShieldEnds" as stored: true when absent or not a Boolean.
  static bool lockWhenShieldEnds(const SettingsStore& settings);

  // Also subscribes to the shield's coverage reports.
  void attach(std::weak_ptr<SessionManager> manager);

  void apply(KVLScreenShield::Mode mode, std::optional<bool> away) override;
  void sessionBegan() override;
  void endShield(bool intentional, bool switching) override;
  bool isOn() const override { return shieldOn_; }
  void refreshBlackout() override;
  void streamStarting(bool localCursor) override;
  void streamDisplay(uint32_t displayID) override;
  void streamStopped() override;
  void turnOff() override;
  void lockStateChanged(bool locked) override;

  // Session queue: puts the shield up or down, tells the application and the device.
  void setShield(bool on);

 private:
  void shieldApplied(bool on, bool covered);
  void coverageChanged(bool covered);
  void tellDevice(bool on);
  void shieldEnd();
  // The steps of one shield end (`end` tells them from a later end's): begun once the input
  // queue's work is done, then stepped on the main queue from timers, the locker's answer and
  // lock reports, until done.
  bool stillEnding(uint64_t end) const;
  void beginEnd(uint64_t end, bool lock);
  void stepEnd(uint64_t end);
  void endStepped(uint64_t end, std::optional<std::chrono::steady_clock::time_point> next,
                  ShieldEndGuard::Outcome outcome, const std::string& failure);
  void endDone(uint64_t end, ShieldEndGuard::Outcome outcome, const std::string& failure);
  void onMain(std::function<void(ScreenShield&)> work);
  void cancelGrace();

  Config config_;
  std::weak_ptr<SessionManager> manager_;
  KVLScreenShield::Mode mode_ = KVLScreenShield::OFF;
  std::optional<bool> away_;
  bool shieldOn_ = false;
  bool localCursor_ = false;
  bool covered_ = false;  // the shield's last coverage report
  int applying_ = 0;      // setShield() calls whose answer from the main queue is pending
  std::shared_ptr<Cancelable> grace_;
  uint64_t end_ = 0;  // raised at every shield end
  std::shared_ptr<ShieldEndGuard> ending_;  // the end under way (used on `main`), else empty
  std::shared_ptr<Cancelable> endTimer_;
};

}  // namespace tavrin
