#include "hostcore/frame_pacer.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(FramePacer, LateTicksAreFollowedByEarlyOnesAndMissedDeadlinesAreSkipped) {
  // 60 fps: a 16.666 ms grid from the restart.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  struct Step {
    std::chrono::nanoseconds tickEndsAt;  // since the restart
    std::chrono::nanoseconds nextDue;      // since the restart
  } steps[] = {
      {2000us, interval},           // on time
      {interval + 9ms, 2 * interval},  // 9 ms late: the next one is early, not 16.7 ms later
      {2 * interval + 1ms, 3 * interval},
      {5 * interval + 1ms, 6 * interval},  // a stall: deadlines 4 and 5 are skipped, not run in a burst
      {6 * interval, 7 * interval},        // a tick that takes no time
      {8 * interval, 8 * interval},        // ends right on the next deadline: due now, not skipped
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
