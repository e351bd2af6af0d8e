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
//
// Whatever the preference, a key frame must leave within kKeyFrameBudget at the target rate:
// everything sent after it waits behind it at the link, and a loss while it crosses asks for
// the next one. The encoder's rate control shrinks a key frame with the rate, down to what its
// coarsest quantiser gives the picture; a key frame that came out bigger than the budget of
// the rate it was made at has reached that floor, and its size tells what a key frame of the
// picture costs at full scale (it grows with the pixel count). The picture's scale is then
// capped at once at the largest step whose key frame fits, and lifted to the largest step the
// target covers with the margin once it has done so for kUpHoldTime (and kHoldTime after the
// last change).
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
  static constexpr std::chrono::milliseconds kKeyFrameBudget{200};

  // The bytes a key frame may have at `targetKbps`.
  static double keyFrameBudgetBytes(double targetKbps);

  DegradationPolicy(Preference preference, int maxFps);

  // With the current target and the capture's pixel count at full scale: the new level when it
  // changes now, else nothing.
  std::optional<Level> update(TimePoint at, double targetKbps, double fullScalePixels);
  // A key frame of `bytes` was sent, made by the encoder for a target of `targetKbps` at a size
  // of `keyPixels` pixels while the capture's full scale is `fullScalePixels`: the new level
  // when the scale cap changes now, else nothing. The key frame's own size, not the current
  // level, says what scale it was made at: one made before the cap last moved (a receiver's
  // request, a resend) is the picture it was made of, not one (1/scale)² larger.
  std::optional<Level> onKeyFrame(TimePoint at, size_t bytes, double keyPixels, double fullScalePixels,
                                  double targetKbps);
  // The preference's level with the key frames' scale cap applied.
  Level level() const;
  bool degraded() const { return index_ > 0 || capIndex_ > 0; }

 private:
  double needKbps(const Level& l, double fullScalePixels) const;
  // Lowers the scale cap at once to what the target's budget fits (`mayLower`), or lifts it
  // after the hold; true when it moved.
  bool updateCap(TimePoint at, double targetKbps, bool mayLower);

  std::vector<Level> ladder_;
  size_t index_ = 0;
  std::optional<TimePoint> lastChange_;
  std::optional<TimePoint> upSince_;  // since when every target has covered the level above
  size_t capIndex_ = 0;  // into the scale steps
  std::optional<double> keyBytesAtFullScale_;  // what the last key frame cost, scaled to full scale
  std::optional<TimePoint> capUpSince_;
};

}  // namespace tavrin
