#pragma once
// The measurement patch: a small grey square in the top-right corner of the streamed display,
// whose grey level the device switches (probe messages) and times in the video it receives,
// for end-to-end latency measurement. The square is created on first use and kept; hide()
// only takes it off the screen.
//
// Threads: the main runner only (the surface it draws on belongs to that thread). Owned by the
// session's desktop seams.

#include <memory>
#include <optional>
#include <utility>

#include "platform/patch_surface.h"

namespace tavrin {

class MeasurementPatch {
 public:
  static constexpr int32_t kSide = 96;
  static constexpr int32_t kMargin = 24;  // from the top and right edges of the work area
  static constexpr int kMaxLevel = 3;

  explicit MeasurementPatch(std::shared_ptr<PatchSurface> surface) : surface_(std::move(surface)) {}

  // Places the square on display `displayID` (0 or an unknown id: the main display) and
  // raises it; without any display it only raises the square where it was.
  void show(uint32_t displayID);
  // Grey level clamp(level, 0, 3) / 3, drawn at once (no fading).
  void setLevel(int64_t level);
  // The square's centre in display `displayID`'s normalised coordinates (0...1 from the
  // top-left corner); nullopt before the first show() or when the centre is not on that display.
  std::optional<std::pair<float, float>> normalizedCenter(uint32_t displayID);
  void hide();

  // 0, 85, 170 or 255.
  static uint8_t greyOf(int64_t level);

 private:
  std::shared_ptr<PatchSurface> surface_;
  std::optional<RootRect> frame_;  // where the square stands, once placed
  uint8_t grey_ = 0;
};

}  // namespace tavrin
