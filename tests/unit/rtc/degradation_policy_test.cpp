#include <gtest/gtest.h>

#include "rtc/degradation_policy.h"

namespace tavrin {
namespace {

using Preference = DegradationPolicy::Preference;
using Level = DegradationPolicy::Level;
using Sec = std::chrono::seconds;
constexpr double k1080p = 1920.0 * 1080;

// Feeds one target every second for `seconds`; the level reached.
Level settle(DegradationPolicy& p, std::chrono::steady_clock::time_point& t, double kbps, int seconds) {
  for (int i = 0; i < seconds; ++i) p.update(t += Sec(1), kbps, k1080p);
  return p.level();
}

TEST(DegradationPolicy, EachPreferenceGivesWayItsOwnWayAndComesBack) {
  struct Case {
    Preference preference;
    Level at4Mbit;  // 1080p at 60 fps needs about 6.2 Mbit/s
  } cases[] = {{Preference::maintainFramerate, {0.5, 60}},
               {Preference::maintainResolution, {1.0, 30}},
               {Preference::balanced, {0.75, 45}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.preference));
    DegradationPolicy p(c.preference, 60);
    std::chrono::steady_clock::time_point t{};
    EXPECT_EQ(settle(p, t, 20000, 10), (Level{1.0, 60})) << "plenty: full picture";
    EXPECT_FALSE(p.degraded());
    EXPECT_EQ(settle(p, t, 3400, 30), c.at4Mbit);
    EXPECT_TRUE(p.degraded());
    EXPECT_EQ(settle(p, t, 20000, 30), (Level{1.0, 60})) << "the estimate recovered";
    EXPECT_FALSE(p.degraded());
  }
}

TEST(DegradationPolicy, StepsOneLevelPerHoldTimeAndStaysWithinTheLadder) {
  DegradationPolicy p(Preference::maintainFramerate, 30);
  std::chrono::steady_clock::time_point t{};
  ASSERT_TRUE(p.update(t, 300, k1080p));  // far too little: one step only
  EXPECT_EQ(p.level(), (Level{0.75, 30}));
  EXPECT_FALSE(p.update(t + Sec(2), 300, k1080p)) << "held for 3 s after a change";
  EXPECT_TRUE(p.update(t + Sec(3), 300, k1080p));
  EXPECT_EQ(settle(p, t, 300, 60), (Level{0.35, 30})) << "the lowest level, no further";
  // Between the level's need and the margin above the next: stays.
  DegradationPolicy q(Preference::maintainFramerate, 30);
  std::chrono::steady_clock::time_point u{};
  const double needFull = k1080p * 30 * DegradationPolicy::kMinBitsPerPixel / 1000;
  EXPECT_EQ(settle(q, u, needFull * 0.9, 10), (Level{0.75, 30}));
  EXPECT_EQ(settle(q, u, needFull * 1.1, 10), (Level{0.75, 30}));
  EXPECT_EQ(settle(q, u, needFull * 1.3, 10), (Level{1.0, 30}));
  // No size or no target: nothing to decide.
  EXPECT_FALSE(q.update(u += Sec(10), 0, k1080p));
  EXPECT_FALSE(q.update(u += Sec(10), 100, 0));
}

// A target that reaches the level above only for a moment (a probe past the link's rate the
// controller then cuts) leaves the level alone; one that stays there brings the level back.
TEST(DegradationPolicy, ComesBackOnlyWhenTheTargetHoldsAboveTheLevelAbove) {
  DegradationPolicy p(Preference::maintainResolution, 30);
  std::chrono::steady_clock::time_point t{};
  ASSERT_EQ(settle(p, t, 2500, 10), (Level{1.0, 23}));
  const double upKbps = DegradationPolicy::kUpMargin * k1080p * 30 * DegradationPolicy::kMinBitsPerPixel / 1000 + 1;
  for (int probe = 0; probe < 5; ++probe) {
    EXPECT_EQ(settle(p, t, upKbps, 4), (Level{1.0, 23})) << "probe " << probe;
    EXPECT_EQ(settle(p, t, upKbps * 0.9, 2), (Level{1.0, 23})) << "probe " << probe;
  }
  for (int s = 0; s < DegradationPolicy::kUpHoldTime.count(); ++s)
    EXPECT_FALSE(p.update(t += Sec(1), upKbps, k1080p)) << s << " s above";
  EXPECT_EQ(p.update(t += Sec(1), upKbps, k1080p), (Level{1.0, 30}));
}

}  // namespace
}  // namespace tavrin
