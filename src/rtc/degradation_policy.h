#pragma once
// How the stream gives way when the network's rate is too low for the picture it sends: the
// sender's degradation preference picks the ladder it steps down. Maintain frame rate lowers
// the capture scale, maintain resolution lowers the frame rate, balanced does each in turn.
// A level is too expensive when the target rate gives fewer than kMinBitsPerPixel bits per
// pixel and frame; the stream steps down one level at a time and comes back up when the target
// has covered the level above with a margin for kUpHoldTime. Each change reconfigures the
// capture (a new size also opens a new encoder with a key frame), so levels change at most once
// per kHoldTime. The way up waits longer: a target that only touches the margin is often the
// controller probing past the link's rate, which it cuts back within a report or two, and a
// level taken then sends a burst over the link just as it fills (the encoder spends its rate
// buffer on the frames the level adds, or on the new size's key frame).
// Pure logic with the time passed in; not thread-safe.

#include <chrono>
#include <optional>
#include <vector>

namespace tavrin {

class DegradationPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Preference { maintainFramerate = 1, maintainResolution = 2, balanced = 3 };
  struct Level {
    double scale = 1.0;  // multiplies the stream's capture scale
    int fps = 0;
    bool operator==(const Level&) const = default;
  };

  static constexpr double kMinBitsPerPixel = 0.05;
  static constexpr double kUpMargin = 1.25;
  static constexpr std::chrono::seconds kHoldTime{3};
  static constexpr std::chrono::seconds kUpHoldTime{5};

  DegradationPolicy(Preference preference, int maxFps);

  // With the current target and the capture's pixel count at full scale: the new level when it
  // changes now, else nothing.
  std::optional<Level> update(TimePoint at, double targetKbps, double fullScalePixels);
  Level level() const { return ladder_[index_]; }
  bool degraded() const { return index_ > 0; }

 private:
  double needKbps(const Level& l, double fullScalePixels) const;

  std::vector<Level> ladder_;
  size_t index_ = 0;
  std::optional<TimePoint> lastChange_;
  std::optional<TimePoint> upSince_;  // since when every target has covered the level above
};

}  // namespace tavrin
