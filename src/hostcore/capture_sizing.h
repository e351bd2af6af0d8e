#pragma once
// The sizing rules of a screen capture: how large the output is for a device's viewport and a
// region of the display, how a normalized region is clamped, and which pixels of the display
// the region covers. Pure functions without state; any thread. On X11 points are pixels, so a
// display's point size and pixel size are both its RandR monitor size.
//
// Every input that is not a finite number (NaN, infinity) is settled here before any integer
// conversion: a non-finite region origin counts as 0, a non-finite region side as 1 (whole
// display), a non-finite or non-positive display side as "no size".

#include <cstdint>
#include <optional>

namespace tavrin {

struct SizeD {
  double width = 0, height = 0;
  bool operator==(const SizeD&) const = default;
};

// A rectangle in fractions of the display (origin top-left, y downwards), or in display pixels.
struct RectD {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RectD&) const = default;
};

struct OutputSize {
  int32_t width = 0, height = 0;
  bool operator==(const OutputSize&) const = default;
};

// An integer rectangle in display pixels (relative to the display's origin).
struct PixelRect {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

namespace capture_sizing {

inline constexpr RectD kWholeRegion{0, 0, 1, 1};
inline constexpr OutputSize kFallbackSize{1280, 720};
inline constexpr int32_t kMinimumSide = 64;

// Width and height 0.05...1, origin moved so that the rectangle lies inside the display. A
// rectangle with a negative side is read from its other edge.
RectD clampRegion(RectD region);

// The nominal output size of `region` of a display for a viewport: the largest size of the
// region's aspect that fits the viewport, no wider than the region's pixels, each side even and
// at least 64. 1280 x 720 when the viewport, the region or the display has no size.
OutputSize nominalOutput(SizeD displayPt, SizeD displayPx, RectD region, int32_t viewportW,
                         int32_t viewportH);

// The size of the `configGen`-th computation of a service (1 = first): odd counts keep the
// nominal size, even counts take 2 pixels off each side (never below 64). The alternation makes
// every reconfiguration a real size change for the consumers downstream.
OutputSize alternateOutput(OutputSize nominal, int64_t configGen);

// nominalOutput for the whole display.
OutputSize fitSize(SizeD displayPt, SizeD displayPx, int32_t viewportW, int32_t viewportH);

// The part of the display the region covers, in display points (= pixels); nullopt means the
// whole display (both sides of the region at least 0.999).
std::optional<RectD> sourceRect(RectD region, SizeD displayPt);

// The pixels to grab for a region: the source rectangle widened to whole pixels and kept inside
// the display, at least 1 x 1; the whole display when sourceRect gives none.
PixelRect sourcePixels(RectD region, SizeD displayPt);

// Frames per second as a capture paces them: 1 to 1000 (a frame interval of at least 1 ms).
int32_t pacingFps(int32_t fps);

}  // namespace capture_sizing
}  // namespace tavrin
