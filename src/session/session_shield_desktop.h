#pragma once
// The screen shield, screen lock, lock watcher, shield policy and remote unlock on this
// computer's desktop: the X server's gamma, windows and pointer, logind and the desktop's
// screen saver on D-Bus, and the input injector's lock-screen typing.

#include <chrono>
#include <memory>

#include "features/shield_end_guard.h"
#include "platform/screen_lock.h"
#include "session/session_features.h"

namespace tavrin {

struct DesktopSeams;
class ScreenShield;
class ShieldPolicy;
class RemoteUnlock;
class SessionManager;
class TaskRunner;
class TimerSource;

// The lock state the session asks: locked from the desktop's lock-state source (the state its
// watcher last reported, without waiting), the display's sleep and wake from the seam it wraps.
class WatchedLockState final : public SessionLockState {
 public:
  WatchedLockState(std::shared_ptr<SessionLockState> wake, std::shared_ptr<LockStateSource> source)
      : wake_(std::move(wake)), source_(std::move(source)) {}
  bool isLocked() const override { return source_->isLocked(); }
  bool isDisplayAsleep() const override { return wake_->isDisplayAsleep(); }
  bool wakeDisplay(const std::string& reason, std::chrono::seconds timeout) override {
    return wake_->wakeDisplay(reason, timeout);
  }

 private:
  std::shared_ptr<SessionLockState> wake_;
  std::shared_ptr<LockStateSource> source_;
};

struct ShieldSeams {
  std::shared_ptr<ScreenShield> screen;  // empty without an X server
  std::shared_ptr<ShieldPolicy> policy;
  std::shared_ptr<RemoteUnlock> unlock;
  std::shared_ptr<LockStateSource> lockSource;
  std::unique_ptr<LockStateSource::Watch> lockWatch;
  ShieldEndGuard::Config guard;  // for the quit and the start, on the main thread
};

// Builds them into `seams.features` (shield, unlock, lockState) and `seams.shield`, after the
// input and wake seams are in place. Gives back gamma ramps an earlier run left black. `main`
// is the application's main runner; `mainTimers` runs the shield's periodic ramp check.
void installScreenShield(DesktopSeams& seams, TaskRunner& main, TimerSource& mainTimers);

// Attaches the policy and the unlock to the manager and starts watching the lock state.
void connectScreenShield(DesktopSeams& seams, const std::shared_ptr<SessionManager>& manager);

// The host's quit (main thread): the virtual monitor and its layout go, then a shield that is
// up comes down once the screen is locked or the displays asleep, else the panels stay black
// for the next start (endShieldForQuit()). The lock's wait is what `deadline` leaves once the
// rest of the shield's end has its time, at most ShieldEndGuard::kLockWait.
void endScreenShieldForQuit(DesktopSeams& seams, std::chrono::steady_clock::time_point deadline);

}  // namespace tavrin
