#pragma once
// Buffer times of the video branch: a frame's MonoClock time (CLOCK_MONOTONIC, the clock the
// pipeline runs on) becomes its running time in the pipeline, never negative and strictly
// increasing, so a still repeat sent in the same nanosecond, or a frame stamped before the
// pipeline started, still gets a time of its own. One instance per stream, used under the
// stream's hand-over lock.

#include <algorithm>
#include <cstdint>

namespace tavrin {

class MediaTimeline {
 public:
  int64_t ptsFor(uint64_t frameNs, uint64_t baseTimeNs) {
    int64_t pts = std::max<int64_t>(0, int64_t(frameNs) - int64_t(baseTimeNs));
    if (pts <= last_) pts = last_ + 1;
    last_ = pts;
    return pts;
  }

 private:
  int64_t last_ = -1;
};

// Buffer times of the audio branch, counted in samples: the first block is anchored once at its
// running time, and every later block starts where the samples before it ended, so the Opus
// packets' RTP timestamps step by exactly their sample count. When the captured audio falls
// behind the running time by more than `maxLag` (the source stalled), the block is preceded by
// silence that brings it back to the running time (at most one second of it per block); the
// timestamps themselves never bend. One
// instance per stream, used on the audio thread only.
class AudioTimeline {
 public:
  static constexpr int64_t kSecondNs = 1'000'000'000;
  AudioTimeline(int sampleRate, int64_t maxLagNs) : rate_(sampleRate), maxLagNs_(maxLagNs) {}

  struct Placement {
    uint64_t silenceFrames = 0;  // to push before the block, starting at silencePts
    int64_t silencePts = 0;
    int64_t pts = 0;  // the block's own time
  };

  // Where a block of `frames` samples goes when it is pushed at running time `nowNs`.
  Placement place(uint64_t frames, int64_t nowNs) {
    Placement p;
    if (!anchored_) {
      anchored_ = true;
      anchor_ = std::max<int64_t>(0, nowNs);
    }
    const int64_t next = timeOf(sent_);
    if (nowNs - next > maxLagNs_) {
      const uint64_t behind = uint64_t((__int128(nowNs - anchor_) * rate_) / kSecondNs);
      // At most a second of silence per block, so a long stall is caught up over a few blocks
      // rather than with one huge buffer.
      p.silenceFrames = std::min<uint64_t>(behind > sent_ ? behind - sent_ : 0, uint64_t(rate_));
      p.silencePts = next;
      sent_ += p.silenceFrames;
    }
    p.pts = timeOf(sent_);
    sent_ += frames;
    return p;
  }
  // The running time of the sample after the last one placed.
  int64_t end() const { return timeOf(sent_); }
  // The duration of `frames` samples starting at sample `first` (whole nanoseconds that add up).
  int64_t durationOf(uint64_t first, uint64_t frames) const { return timeOf(first + frames) - timeOf(first); }
  uint64_t samplesPlaced() const { return sent_; }

 private:
  int64_t timeOf(uint64_t samples) const {
    return anchor_ + int64_t((__int128(samples) * kSecondNs) / rate_);
  }
  const int rate_;
  const int64_t maxLagNs_;
  bool anchored_ = false;
  int64_t anchor_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace tavrin
