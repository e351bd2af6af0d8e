#include <gtest/gtest.h>

#include "rtc/media_timeline.h"

namespace tavrin {
namespace {

TEST(MediaTimeline, RunningTimesAreNonNegativeAndStrictlyIncreasing) {
  MediaTimeline t;
  const uint64_t base = 5'000'000'000;
  EXPECT_EQ(t.ptsFor(4'000'000'000, base), 0);             // stamped before the pipeline started
  EXPECT_EQ(t.ptsFor(4'500'000'000, base), 1);             // still before: one tick later
  EXPECT_EQ(t.ptsFor(5'016'000'000, base), 16'000'000);    // the frame's own time
  EXPECT_EQ(t.ptsFor(5'016'000'000, base), 16'000'001);    // a repeat in the same nanosecond
  EXPECT_EQ(t.ptsFor(5'010'000'000, base), 16'000'002);    // out of order: never backwards
  EXPECT_EQ(t.ptsFor(5'033'000'000, base), 33'000'000);
}

}  // namespace
}  // namespace tavrin
