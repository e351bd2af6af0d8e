/*
 * Checks the limiter that admits one unlock attempt at a time and blocks a device after five
 * failures. begin() sets pending when it allows an attempt, and the caller clears it once the
 * attempt is over. Failures are counted per device, and the caller passes in the time, so the
 * tests need no clock.
 */
#include "transport/unlock_limiter.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Decision = UnlockLimiter::Decision;

TEST(UnlockLimiter, AttemptsLeftCountDownThenTheDeviceIsBlockedFor600Seconds) {
  UnlockLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  std::vector<int> left;
  for (int i = 0; i < 5; ++i) left.push_back(limiter.recordFailure("dev", t0));
  EXPECT_EQ(left, (std::vector<int>{4, 3, 2, 1, 0}));

  limiter.pending = true;
  // A refused attempt leaves pending as it was.
  EXPECT_EQ(limiter.begin("dev", t0 + 599s), Decision::blocked) << "blocked wins over busy";
  EXPECT_TRUE(limiter.pending);
  EXPECT_EQ(limiter.begin("other", t0), Decision::busy);
  limiter.pending = false;
  // The block ends at exactly 600 s, and the failure after it leaves 4 attempts, not 0.
  EXPECT_EQ(limiter.begin("dev", t0 + 600s), Decision::allowed) << "at the block time";
  limiter.pending = false;
  EXPECT_EQ(limiter.recordFailure("dev", t0 + 600s), 4) << "the count started again";
}

TEST(UnlockLimiter, OneAttemptAtATimeAndClearingForgetsFailures) {
  UnlockLimiter limiter;
  const auto now = std::chrono::steady_clock::time_point{} + 5h;
  EXPECT_EQ(limiter.begin("dev", now), Decision::allowed);
  EXPECT_EQ(limiter.begin("dev", now), Decision::busy);
  for (int i = 0; i < 5; ++i) limiter.recordFailure("dev", now);
  limiter.clearFailures();
  EXPECT_TRUE(limiter.pending) << "clearing leaves pending alone";
  limiter.pending = false;
  // Without the clearing, the five failures just recorded would give blocked here.
  EXPECT_EQ(limiter.begin("dev", now), Decision::allowed);
  // Counts below 5 never expire by time.
  limiter.pending = false;
  for (int i = 0; i < 4; ++i) limiter.recordFailure("slow", now);
  // The fifth failure still uses up the last attempt, 100000 hours after the other four.
  EXPECT_EQ(limiter.recordFailure("slow", now + 100000h), 0);
}

}  // namespace
}  // namespace tavrin
