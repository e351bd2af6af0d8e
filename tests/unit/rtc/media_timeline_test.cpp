#include <gtest/gtest.h>

#include "rtc/media_timeline.h"

#include <vector>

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

// RTP clock ticks (48 kHz) of a running time in nanoseconds.
int64_t ticksOf(int64_t ns) { return int64_t((__int128(ns) * 48000) / 1'000'000'000); }

TEST(AudioTimeline, BlocksPushedWithJitterAreStampedBySampleCount) {
  AudioTimeline t(48000, 100'000'000);
  // 10 ms blocks of 480 samples pushed up to 7 ms early or late, sometimes two at once.
  const int64_t jitterNs[] = {0, 7'000'000, -3'000'000, 5'000'000, 5'000'000, -7'000'000, 0, 2'000'000};
  const int64_t start = 2'345'678'901;
  std::vector<int64_t> ticks;
  for (int i = 0; i < 400; ++i) {
    const int64_t now = start + int64_t(i) * 10'000'000 + jitterNs[i % 8];
    const auto p = t.place(480, now);
    EXPECT_EQ(p.silenceFrames, 0u) << "block " << i;
    ticks.push_back(ticksOf(p.pts));
  }
  EXPECT_EQ(ticks.front(), ticksOf(start));  // anchored once, at the first block
  for (size_t i = 1; i < ticks.size(); ++i) ASSERT_EQ(ticks[i] - ticks[i - 1], 480) << "block " << i;
  // Durations add up to the timeline without rounding drift.
  EXPECT_EQ(t.durationOf(0, 48000), 1'000'000'000);
  EXPECT_EQ(t.end() - start, 4'000'000'000);
}

TEST(AudioTimeline, AStalledSourceIsFilledWithSilenceUpToTheRunningTime) {
  const struct {
    int64_t stallNs;
    uint64_t silence;
  } cases[] = {
      {50'000'000, 0},          // within the allowed lag: no silence, the samples just run late
      {500'000'000, 24000},     // half a second missing: 24,000 samples of silence
      {2'000'000'000, 48000},   // a longer stall: one second per block, caught up over the next blocks
  };
  for (const auto& c : cases) {
    AudioTimeline t(48000, 100'000'000);
    const int64_t start = 1'000'000'000;
    t.place(960, start);                                 // 20 ms, ends at start + 20 ms
    const auto p = t.place(960, start + 20'000'000 + c.stallNs);
    EXPECT_EQ(p.silenceFrames, c.silence) << c.stallNs;
    if (c.silence) {
      EXPECT_EQ(p.silencePts, start + 20'000'000);  // silence starts where the samples ended
      EXPECT_EQ(p.pts, start + 20'000'000 + t.durationOf(0, c.silence));
    } else {
      EXPECT_EQ(p.pts, start + 20'000'000);
    }
    EXPECT_EQ(t.samplesPlaced(), 1920 + c.silence);
    // Blocks keep coming on time: whatever is still missing is filled, then no more.
    uint64_t filled = 0;
    for (int i = 1; i <= 10; ++i) filled += t.place(960, start + 20'000'000 + c.stallNs + i * 20'000'000).silenceFrames;
    EXPECT_EQ(c.silence + filled, c.stallNs > 100'000'000 ? uint64_t(c.stallNs / 1'000'000 * 48) : 0u) << c.stallNs;
  }
}

}  // namespace
}  // namespace tavrin
