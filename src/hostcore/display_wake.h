#pragma once
// DisplayWake wakes the main display when a device needs the screen while this computer is
// locked and its display sleeps: it declares user activity (DPMS force-on, screen-saver reset
// and the desktop's SimulateUserActivity), then waits, testing every 100 ms on the steady
// clock, until the display is awake or the time-out has passed. Keeps no state of its own;
// any thread, but wake() blocks its caller (the input queue), so never call it on the main
// queue.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/display_power.h"

namespace tavrin {

class DisplayWake {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{100};
  // Reasons the callers pass.
  static constexpr const char* kReasonLockedConnect = "Tavrin Host：ロック中に接続";
  static constexpr const char* kReasonUnlock = "Tavrin Host：ロックの解除";

  // `activity` may be null (nothing to declare to). `sleep` defaults to a real sleep; tests
  // pass one that advances their fake clock.
  DisplayWake(std::shared_ptr<DisplayPower> power, std::shared_ptr<UserActivity> activity,
              const Clock& clock = SystemClock::shared(),
              std::function<void(std::chrono::milliseconds)> sleep = {});

  bool isAsleep();
  // True when the display is awake at the end (also when it never slept).
  bool wake(std::string_view reason, double timeoutSeconds);

 private:
  std::shared_ptr<DisplayPower> power_;
  std::shared_ptr<UserActivity> activity_;
  const Clock& clock_;
  std::function<void(std::chrono::milliseconds)> sleep_;
};

}  // namespace tavrin
