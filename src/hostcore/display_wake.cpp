/*
 * Requests the wake and declares activity once, then polls only if the display had been asleep;
 * the result is the display's observed state, so a failed declaration is merely logged.
 */
#include "hostcore/display_wake.h"

#include <cstdio>
#include <thread>

#include "hostcore/log.h"
#include "platform/text_format.h"

namespace tavrin {

DisplayWake::DisplayWake(std::shared_ptr<DisplayPower> power,
                         std::shared_ptr<UserActivity> activity, const Clock& clock,
                         std::function<void(std::chrono::milliseconds)> sleep)
    : power_(std::move(power)), activity_(std::move(activity)), clock_(clock),
      sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
}

bool DisplayWake::isAsleep() { return power_->isAsleep(); }

bool DisplayWake::wake(std::string_view reason, double timeoutSeconds) {
  // Sampled before the wake request, which may change the answer.
  const bool wasAsleep = power_->isAsleep();
  power_->wake();
  if (activity_) {
    if (auto failure = activity_->declare(reason))
      Log::warn("display wake: declare user activity failed (" + *failure + ")");
  }
  if (!wasAsleep) return true;

  const auto start = clock_.now();
  // Tested before each sleep, so a 0.25 s limit sleeps at about 0, 0.1 and 0.2 s and ends near 0.3
  // s; zero never sleeps.
  const auto elapsed = [&] {
    return std::chrono::duration<double>(clock_.now() - start).count();
  };
  while (power_->isAsleep() && elapsed() < timeoutSeconds) sleep_(kPollInterval);
  // Read once more because the loop may end on time just as the display wakes; log and result
  // share this value.
  const bool stillAsleep = power_->isAsleep();
  Log::info(std::string("display wake: asleep → ") + (stillAsleep ? "still asleep" : "awake") +
            " in " + formatFixed(elapsed(), 1) + " s");
  return !stillAsleep;
}

}  // namespace tavrin
