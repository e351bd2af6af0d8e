#pragma once
// Frame ticks on absolute deadlines: after a restart at time T the ticks are due at T,
// T + interval, T + 2 x interval, ... A tick that runs late does not move the ones after it (the
// next one comes early, so the rate holds). A deadline that went by less than one interval ago
// when a tick finishes is still due, at once: one overlong tick costs no frame. A deadline more
// than one interval past is skipped, not run: ticks never bunch up behind a stall.

#include <chrono>

namespace tavrin {

class FramePacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The first tick is due at `now`.
  void restart(TimePoint now, std::chrono::nanoseconds interval) {
    due_ = now;
    interval_ = interval.count() > 0 ? interval : std::chrono::nanoseconds(1);
  }
  // A new interval from the next tick on (the grid restarts at the current deadline).
  void setInterval(std::chrono::nanoseconds interval) {
    interval_ = interval.count() > 0 ? interval : std::chrono::nanoseconds(1);
  }
  // Called when a tick is done, at `now`: the deadline of the next tick, at most one interval
  // in the past.
  TimePoint next(TimePoint now) {
    due_ += interval_;
    if (now - due_ > interval_) due_ += ((now - due_) / interval_) * interval_;
    return due_;
  }
  // The deadline of the tick due next.
  TimePoint due() const { return due_; }

 private:
  TimePoint due_{};
  std::chrono::nanoseconds interval_{1};
};

}  // namespace tavrin
