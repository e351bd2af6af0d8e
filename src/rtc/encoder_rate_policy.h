#pragma once
// Decides when the congestion controller's target reaches the video encoder. libx264 takes a
// new rate on the fly, so every change that matters passes at once. The HEVC encoder is
// reopened at a new rate, which costs a key frame; there changes are held back: at most one
// every 2 s, and only when the target moved by more than 20 %.
// Pure logic with the time passed in; not thread-safe (the owner serialises the calls).

#include <chrono>
#include <optional>

namespace tavrin {

class EncoderRatePolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr double kLiveMinChange = 0.02;  // smaller steps are noise
  static constexpr double kReopenMinChange = 0.20;
  static constexpr std::chrono::seconds kReopenInterval{2};

  // `reopensOnChange`: the encoder must be reopened to change its rate. `startKbps`: the rate
  // it was opened with.
  EncoderRatePolicy(bool reopensOnChange, int startKbps);

  // The rate to hand the encoder now, or nothing to keep the current one.
  std::optional<int> offer(TimePoint at, double targetKbps);
  int currentKbps() const { return currentKbps_; }

 private:
  const bool reopens_;
  int currentKbps_;
  std::optional<TimePoint> lastChange_;
};

}  // namespace tavrin
