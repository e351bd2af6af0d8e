#include "features/shield_end_guard.h"

#include <mutex>
#include <thread>

#include "features/screen_shield.h"
#include "hostcore/log.h"

namespace tavrin {

namespace {

// The locker's answer, which comes on a thread of its own and may come after the wait.
struct Answer {
  std::mutex mutex;
  std::optional<ScreenLocker::Result> result;
};

}  // namespace

void endShieldForQuit(ScreenShield& shield, ShieldEndGuard& guard, bool lock) {
  if (!shield.active()) {
    shield.hide();
    return;
  }
  if (!shield.desktopConnected()) {
    Log::warn("quit: the desktop no longer answers; the shield is left as it is");
    shield.leaveDark();
    return;
  }
  if (lock) {
    Log::info("quit while shielded: the screen is locked before the shield comes down");
    if (const auto failure = guard.lockOrSleep()) {
      Log::error(*failure + "; the panels stay black");
      shield.leaveDark();
      return;
    }
  }
  shield.hide();
}

std::optional<std::string> ShieldEndGuard::lockOrSleep() {
  const auto lockFailure = lock();
  if (!lockFailure) return std::nullopt;
  Log::warn(*lockFailure + "; sleeping display instead");
  const std::optional<std::string> sleepFailure =
      config_.displays ? config_.displays->sleep()
                       : std::optional<std::string>("no display power control");
  if (!sleepFailure) {
    Log::info("displays asleep");
    return std::nullopt;
  }
  return *lockFailure + "; display sleep failed (" + *sleepFailure + ")";
}

std::optional<std::string> ShieldEndGuard::lock() {
  if (!config_.locker) return "no screen locker";
  if (!config_.lockState) return "no lock state to confirm a lock";
  const Clock& clock = config_.clock ? *config_.clock : SystemClock::shared();
  auto pause = config_.pause ? config_.pause
                             : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto deadline = clock.now() + kLockWait;
  const uint64_t mark = config_.lockState->mark();
  auto answer = std::make_shared<Answer>();
  config_.locker->lock([answer](ScreenLocker::Result result) {
    std::lock_guard lock(answer->mutex);
    answer->result = std::move(result);
  });
  std::string by;
  for (;;) {
    {
      std::lock_guard lock(answer->mutex);
      if (answer->result && !answer->result->asked())
        return "screen lock failed (" + answer->result->failure + ")";
      if (answer->result) by = answer->result->by;
    }
    if (!by.empty() && config_.lockState->lockedSince(mark, false)) break;
    if (clock.now() >= deadline) break;
    pause(kPoll);
  }
  if (by.empty()) return "screen lock not answered within " + std::to_string(kLockWait.count()) + " ms";
  // What the watcher last reported may be older than the request's effect: read it again.
  if (!config_.lockState->lockedSince(mark, true))
    return "screen lock asked of " + by + " but not confirmed within " +
           std::to_string(kLockWait.count()) + " ms";
  Log::info("screen locked (" + by + ")");
  return std::nullopt;
}

}  // namespace tavrin
