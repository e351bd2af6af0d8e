#pragma once
// Makes the desktop safe to show before the screen shield's black goes, where nothing may wait
// for later (the host's quit, a start that finds ramps an earlier run left black): one blocking
// call asks the screen lock and waits for the lock state to confirm it, and when the request
// fails or no lock is confirmed within kLockWait, puts the displays to sleep and reads them
// back. The lock counts only when the lock state shows it came after the request, read afresh
// before the call returns.
//
// Threads: any one thread; the call blocks it for at most about kLockWait plus a fresh read of
// the lock state and the display sleep.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/display_power.h"
#include "platform/screen_lock.h"

namespace tavrin {

class ScreenShield;

class ShieldEndGuard {
 public:
  // Well inside the quit's 5 s bound, with room for the fresh read and the display sleep.
  static constexpr std::chrono::milliseconds kLockWait{2500};
  static constexpr std::chrono::milliseconds kPoll{50};

  struct Config {
    std::shared_ptr<ScreenLocker> locker;       // empty: no lock, the displays sleep
    std::shared_ptr<LockStateSource> lockState;  // empty: no lock can be confirmed
    std::shared_ptr<DisplayPower> displays;      // empty: the displays cannot sleep
    const Clock* clock = nullptr;                // nullptr: the system's clock
    // Waits between looks at the lock state; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> pause;
  };

  explicit ShieldEndGuard(Config config) : config_(std::move(config)) {}

  // nullopt once the screen is locked or the displays asleep, else what failed of both.
  std::optional<std::string> lockOrSleep();

 private:
  // nullopt once the lock is confirmed, else why not.
  std::optional<std::string> lock();

  Config config_;
};

// The host's quit, on the shield's queue: a shield that is up comes down only once the guard
// made the desktop safe to show (when `lock`, the setting to lock at the shield's end, is on;
// otherwise at once). When the guard could not, or the desktop no longer answers (the X server
// is gone: nothing can be locked or given back), the panels stay black with their ramps stored,
// for the next start to give back once it has locked the screen or put the displays to sleep.
void endShieldForQuit(ScreenShield& shield, ShieldEndGuard& guard, bool lock);

}  // namespace tavrin
