/*
 * Checks that the fake clock runs timers in due order as time is advanced, and that its wall time
 * keeps step.
 */
#include "platform/fake/fake_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceFiresDueTimersInOrderIncludingOnesScheduledMeanwhile) {
  FakeClock clock;
  const auto start = clock.now();
  std::vector<std::string> fired;
  clock.after(600s, [&] { fired.push_back("600"); });
  clock.after(30s, [&] {
    fired.push_back("30");
    // Inside a callback the clock shows the timer's due time, not the 59 s being advanced to. The
    // nested timer is thus due at 40 s and still fires in the same call.
    EXPECT_EQ(clock.now() - start, 30s);
    clock.after(10s, [&] { fired.push_back("30+10"); });
  });
  auto cancelled = clock.after(35s, [&] { fired.push_back("cancelled"); });
  cancelled->cancel();

  clock.advance(59s);
  EXPECT_EQ(fired, (std::vector<std::string>{"30", "30+10"}));
  EXPECT_EQ(clock.now() - start, 59s);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  // 59 + 541 lands exactly on 600 s, which counts as due.
  clock.advance(541s);
  EXPECT_EQ(fired.back(), "600");
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClock, WallTimeMovesWithSteadyTime) {
  FakeClock clock;
  const auto wall = clock.wallNow();
  clock.advance(90s);
  EXPECT_EQ(clock.wallNow() - wall, 90s);
}

}  // namespace
}  // namespace tavrin
