#include "hostcore/frame_pacer.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(FramePacer, LateTicksAreFollowedByEarlyOnesAndOnlyLongMissedDeadlinesAreSkipped) {
  // 60 fps: a 16.666 ms grid from the restart.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  struct Step {
    std::chrono::nanoseconds tickEndsAt;  // since the restart
    std::chrono::nanoseconds nextDue;      // since the restart
  } steps[] = {
      {2000us, interval},                  // on time
      {interval + 9ms, 2 * interval},      // 9 ms late: the next one is early, not 16.7 ms later
      {2 * interval + 1ms, 3 * interval},
      {3 * interval + 20ms, 4 * interval},  // an overlong tick: deadline 4 went by 3.3 ms ago, due at once
      {4 * interval + 1ms, 5 * interval},   // and the grid holds after it
      {7 * interval + 1ms, 7 * interval},   // a stall: deadline 6 is skipped, 7 (1 ms ago) is due at once
      {7 * interval + 2ms, 8 * interval},
      {9 * interval, 9 * interval},         // ends right on the next deadline: due now
      {20 * interval + 5ms, 20 * interval}, // a long stall: deadlines 10 to 19 are skipped, not run in a burst
      {20 * interval + 6ms, 21 * interval},
  };
  FakeClock clock;
  const auto start = clock.now();
  FramePacer pacer;
  pacer.restart(start, interval);
  EXPECT_EQ(pacer.due(), start);
  for (const Step& s : steps) {
    clock.advance(start + s.tickEndsAt - clock.now());
    EXPECT_EQ(pacer.next(clock.now()) - start, s.nextDue) << "tick ending at " << s.tickEndsAt.count() << " ns";
  }
}

TEST(FramePacer, IntervalChangeTakesEffectFromTheCurrentDeadline) {
  FakeClock clock;
  const auto start = clock.now();
  FramePacer pacer;
  pacer.restart(start, 100ms);
  EXPECT_EQ(pacer.next(start + 1ms) - start, 100ms);
  pacer.setInterval(50ms);
  EXPECT_EQ(pacer.next(start + 101ms) - start, 150ms);
  EXPECT_EQ(pacer.next(start + 151ms) - start, 200ms);
  pacer.restart(start + 230ms, 50ms);
  EXPECT_EQ(pacer.due() - start, 230ms);
  EXPECT_EQ(pacer.next(start + 231ms) - start, 280ms);
}

}  // namespace
}  // namespace tavrin
