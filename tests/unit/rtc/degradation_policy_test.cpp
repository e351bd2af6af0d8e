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

// Whatever the preference, a key frame leaves within the budget at the target rate: one too big
// caps the scale at once, to the step where a key frame of the same picture fits, and a target
// that falls below what the last key frame needs does the same before the next key frame.
TEST(DegradationPolicy, KeyFramesCapTheScaleToWhatLeavesWithinTheBudget) {
  EXPECT_DOUBLE_EQ(DegradationPolicy::keyFrameBudgetBytes(840), 21000);  // 200 ms of 840 kbit/s
  EXPECT_DOUBLE_EQ(DegradationPolicy::keyFrameBudgetBytes(0), 0);
  struct Case {
    Preference preference;
    Level before;  // at 840 kbit/s from the preference's own rule
  } cases[] = {{Preference::maintainResolution, {1.0, 8}},
               {Preference::maintainFramerate, {0.5, 30}},
               {Preference::balanced, {0.5, 15}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.preference));
    DegradationPolicy p(c.preference, 30);
    std::chrono::steady_clock::time_point t{};
    ASSERT_EQ(settle(p, t, 840, 60), c.before);
    // A 1080p key frame of moving noise: 200 kB at full scale is 19.6 kB at x0.35 (fits).
    const double fullScaleKey = 200000;
    const double share = c.before.scale * c.before.scale;  // of the full picture's pixels
    const auto capped = p.onKeyFrame(t, size_t(fullScaleKey * share), k1080p * share, k1080p, 840);
    if (c.before.scale > 0.35) {
      ASSERT_TRUE(capped) << "at once, in the hold time of the last change too";
      EXPECT_EQ(*capped, (Level{0.35, c.before.fps}));
    } else {
      EXPECT_FALSE(capped) << "its key frames already fit";
    }
    EXPECT_TRUE(p.degraded());
    EXPECT_FALSE(p.onKeyFrame(t += Sec(1), size_t(fullScaleKey * 0.35 * 0.35), k1080p * 0.35 * 0.35, k1080p, 840))
        << "the small key frame fits";
    EXPECT_EQ(settle(p, t, 840, 30), (Level{0.35, c.before.fps}));
    // The link grows: the picture comes back one step at a time, the key frame's cap included.
    EXPECT_EQ(settle(p, t, 20000, 120), (Level{1.0, 30}));
    EXPECT_FALSE(p.degraded());
  }
}

// A big key frame made at a high rate says nothing about the key frames of a lower one (the
// encoder makes them smaller): only one that came out too big for its own rate caps the scale.
// The cap comes back up in one move to the largest step the target covers, after the hold.
TEST(DegradationPolicy, OnlyAKeyFrameTooBigForItsOwnRateCapsTheScaleAndTheCapLiftsOnceCovered) {
  DegradationPolicy p(Preference::maintainResolution, 30);
  std::chrono::steady_clock::time_point t{};
  EXPECT_FALSE(p.onKeyFrame(t, 100000, k1080p, k1080p, 20000)) << "100 kB leave in 40 ms at 20 Mbit/s";
  EXPECT_EQ(settle(p, t, 1000, 10).scale, 1.0) << "the rate fell: the next key frame decides";
  // 100 kB at x1.0 is 25 kB at x0.5: 1 Mbit/s carries 25 kB in 200 ms.
  const auto capped = p.onKeyFrame(t += Sec(1), 100000, k1080p, k1080p, 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->scale, 0.5);
  // Up again once the target covers a step above with the margin, held: straight to the
  // largest step covered.
  const double fullKbps = DegradationPolicy::kUpMargin * 100000 * 8 / 1000 / 0.2 + 1;
  EXPECT_EQ(settle(p, t, fullKbps * 0.5, 20).scale, 0.5) << "x0.75 needs more";
  for (int s = 0; s < DegradationPolicy::kUpHoldTime.count(); ++s)
    EXPECT_EQ(p.update(t += Sec(1), fullKbps, k1080p).value_or(p.level()).scale, 0.5) << s << " s above";
  EXPECT_EQ(p.update(t += Sec(1), fullKbps, k1080p).value_or(Level{}).scale, 1.0);
}

// A key frame is judged at the size it was made at, whatever the level when it is sent: the
// full picture's key frame sent again after it lowered the cap (the receiver asks for one after
// the loss the big one caused, the sender drops one and asks again, a periodic key frame made
// before the new size arrived) says the same about the picture and lowers the cap no further.
TEST(DegradationPolicy, AKeyFrameIsJudgedAtTheSizeItWasMadeAt) {
  using Ms = std::chrono::milliseconds;
  constexpr double kHalf = 960.0 * 540;
  DegradationPolicy p(Preference::maintainResolution, 30);
  std::chrono::steady_clock::time_point t{};
  // 100 kB of the full picture at 1 Mbit/s: 25 kB at x0.5 leave within the budget.
  const auto capped = p.onKeyFrame(t, 100000, k1080p, k1080p, 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->scale, 0.5);
  for (int again = 0; again < 3; ++again)
    EXPECT_FALSE(p.onKeyFrame(t += Ms(60), 100000, k1080p, k1080p, 1000)) << "the same key frame, report " << again;
  EXPECT_EQ(p.level().scale, 0.5);
  EXPECT_EQ(settle(p, t, 1000, 10).scale, 0.5) << "and the target alone keeps it";
  // Key frames of the smaller picture: one that fits its budget leaves the cap, one that does
  // not (160 kB at full scale) lowers it to the step it fits at.
  EXPECT_FALSE(p.onKeyFrame(t += Sec(1), 25000, kHalf, k1080p, 1000));
  const auto lower = p.onKeyFrame(t += Sec(1), 40000, kHalf, k1080p, 1000);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->scale, 0.35);
  // Nothing to judge without a size.
  EXPECT_FALSE(p.onKeyFrame(t += Sec(1), 400000, 0, k1080p, 1000));
  EXPECT_FALSE(p.onKeyFrame(t += Sec(1), 400000, k1080p, 0, 1000));
}

}  // namespace
}  // namespace tavrin
