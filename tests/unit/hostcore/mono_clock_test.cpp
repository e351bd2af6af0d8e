/*
 * Checks that successive readings do not go backwards and stay within a second of the system's
 * monotonic clock.
 */
#include "hostcore/mono_clock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace tavrin {
namespace {

TEST(MonoClock, NeverDecreasesAndMatchesTheMonotonicClock) {
  uint64_t last = MonoClock::nowNs();
  for (int i = 0; i < 100000; ++i) {
    uint64_t now = MonoClock::nowNs();
    ASSERT_GE(now, last);
    last = now;
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t reference = uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
  // The reference is read first, so the unsigned difference may wrap below zero; adding a second
  // brings it back: 1 ms late gives 999,000,000.
  EXPECT_LT(reference - MonoClock::nowNs() + 1'000'000'000ull, 2'000'000'000ull);
}

}  // namespace
}  // namespace tavrin
