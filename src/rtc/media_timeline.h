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

}  // namespace tavrin
