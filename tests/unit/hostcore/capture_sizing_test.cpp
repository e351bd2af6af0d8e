/*
 * Checks the arithmetic that turns a display size, a region in fractions of the display and a
 * viewport into capture and output sizes, plus a frame-rate clamp and a luma probe. The output
 * table chains two calls: nominalOutput yields the fitted size and alternateOutput then adjusts it
 * by configuration generation, while fitSize covers the whole display without that second step.
 * The other tests call their functions directly and independently. NaN, infinite, zero and
 * out-of-range inputs stand among the ordinary ones, so the expected values also fix the
 * fallbacks.
 */
#include "hostcore/capture_sizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hostcore/yuv_frame.h"

namespace tavrin {
namespace {

using namespace capture_sizing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of the output table: the display in points and in pixels, a region in fractions of the
// display, a viewport, and the generation whose parity selects the nominal or the smaller size.
struct OutputCase {
  const char* name;
  SizeD pt, px;
  RectD region;
  int32_t vw, vh;
  int64_t configGen;
  OutputSize expected;
};

TEST(CaptureSizing, OutputSizeTable) {
  // Two pixels per point, against one for flat, so the pixel cap and the point size can be told
  // apart.
  const SizeD retinaPt{1512, 982}, retinaPx{3024, 1964};
  const SizeD flat{1440, 900};
  // Row one fits 1512 x 982 points into 2388 x 1668: the width ratio 1.579 is the smaller, giving
  // 2388 x 1550.9, and the height drops to the even 1550. In the region row, half of 3024 pixels
  // caps the width at 1512 although the viewport has room for more.
  const OutputCase cases[] = {
      {"whole HiDPI, first", retinaPt, retinaPx, kWholeRegion, 2388, 1668, 1, {2388, 1550}},
      {"whole HiDPI, second is 2 px smaller", retinaPt, retinaPx, kWholeRegion, 2388, 1668, 2, {2386, 1548}},
      {"whole HiDPI, third is nominal again", retinaPt, retinaPx, kWholeRegion, 2388, 1668, 3, {2388, 1550}},
      {"HiDPI region capped at its pixel width", retinaPt, retinaPx, {0.25, 0.25, 0.5, 0.5}, 2388, 1668, 1, {1512, 982}},
      {"portrait viewport", retinaPt, retinaPx, kWholeRegion, 1179, 2556, 1, {1178, 764}},
      {"never wider than the display's pixels", flat, flat, kWholeRegion, 4000, 3000, 1, {1440, 900}},
      {"tiny viewport raised to 64 x 64 each side on its own", flat, flat, kWholeRegion, 50, 50, 1, {64, 64}},
      {"64 floor holds on even counts", flat, flat, kWholeRegion, 50, 50, 2, {64, 64}},
      {"66 becomes 64 on even counts", flat, flat, kWholeRegion, 66, 66, 2, {64, 64}},
      {"zero viewport width", flat, flat, kWholeRegion, 0, 1668, 1, {1280, 720}},
      {"negative viewport height", flat, flat, kWholeRegion, 1000, -5, 1, {1280, 720}},
      {"fallback also alternates", flat, flat, kWholeRegion, 0, 0, 2, {1278, 718}},
      {"display of no size", {0, 0}, {0, 0}, kWholeRegion, 1000, 1000, 1, {1280, 720}},
      {"region of no size", flat, flat, {0.5, 0.5, 0, 0}, 1000, 1000, 1, {1280, 720}},
      {"NaN display width", {kNaN, 900}, flat, kWholeRegion, 1000, 1000, 1, {1280, 720}},
      {"infinite display", {kInf, kInf}, flat, kWholeRegion, 1000, 1000, 1, {1280, 720}},
      {"NaN region side counts as whole", flat, flat, {0, 0, kNaN, kNaN}, 1440, 900, 1, {1440, 900}},
      {"float noise never costs the display's own size", {1920, 1080}, {1920, 1080}, kWholeRegion, 4000, 3000, 1, {1920, 1080}},
      {"odd result rounded down to even", {1001, 1001}, {1001, 1001}, kWholeRegion, 999, 999, 1, {998, 998}},
      {"NaN pixel width means no cap", flat, {kNaN, kNaN}, kWholeRegion, 2880, 1800, 1, {2880, 1800}},
  };
  for (const auto& c : cases) {
    // The generation enters only in the second call. For the 66 x 66 viewport the fitted height of
    // 41.25 is raised to 64, then generation 2 turns 66 x 64 into 64 x 64, with the floor holding
    // the height.
    const OutputSize nominal = nominalOutput(c.pt, c.px, c.region, c.vw, c.vh);
    EXPECT_EQ(alternateOutput(nominal, c.configGen), c.expected) << c.name;
  }
}

// fitSize takes no generation, so it must give what the table expects for generation 1: 2388 x
// 1550, the 64 floor, and the 1280 x 720 fallback for a zero width.
TEST(CaptureSizing, FitSizeIsTheWholeDisplayWithoutAlternation) {
  EXPECT_EQ(fitSize({1512, 982}, {3024, 1964}, 2388, 1668), (OutputSize{2388, 1550}));
  EXPECT_EQ(fitSize({1440, 900}, {1440, 900}, 50, 50), (OutputSize{64, 64}));
  EXPECT_EQ(fitSize({0, 900}, {1440, 900}, 800, 600), (OutputSize{1280, 720}));
  EXPECT_EQ(fitSize({1920, 1080}, {1920, 1080}, 1280, 720), (OutputSize{1280, 720}));
}

// A side is held between 0.05 and 1, and a non-finite one becomes 1. The origin's limit depends on
// that side, because the region has to end inside the display: 0.9 with side 0.5 moves to 0.5, and
// 0.2 with a NaN side ends at 0.
TEST(CaptureSizing, ClampRegionTable) {
  struct Case {
    RectD in, out;
  } cases[] = {
      {{0.9, 0.9, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}},
      {{-0.2, 0.1, 0.01, 2}, {0, 0, 0.05, 1}},
      {{0, 0, 1, 1}, {0, 0, 1, 1}},
      {{0.6, 0.2, -0.4, 0.3}, {0.2, 0.2, 0.4, 0.3}},  // negative width read from the other edge
      {{kNaN, kInf, 0.5, 0.5}, {0, 0, 0.5, 0.5}},
      {{0.2, 0.2, kNaN, -kInf}, {0, 0, 1, 1}},
      {{1e300, -1e300, 1e300, 0.5}, {0, 0, 1, 0.5}},
  };
  for (const auto& c : cases) {
    const RectD r = clampRegion(c.in);
    // A tolerance is needed because the results are computed: 0.6 - 0.4 is not exactly 0.2 in
    // binary floating point.
    EXPECT_NEAR(r.x, c.out.x, 1e-12);
    EXPECT_NEAR(r.y, c.out.y, 1e-12);
    EXPECT_NEAR(r.width, c.out.width, 1e-12);
    EXPECT_NEAR(r.height, c.out.height, 1e-12);
  }
}

TEST(CaptureSizing, SourceRectangleAndPixels) {
  const SizeD d{1920, 1080};
  // A region this close to the whole display yields no rectangle, while 0.998 of the width still
  // does; the limit lies between the two.
  EXPECT_EQ(sourceRect({0, 0, 0.9995, 1}, d), std::nullopt);
  ASSERT_TRUE(sourceRect({0, 0, 0.998, 1}, d));
  EXPECT_EQ(*sourceRect({0.25, 0.5, 0.5, 0.5}, d), (RectD{480, 540, 960, 540}));

  EXPECT_EQ(sourcePixels(kWholeRegion, d), (PixelRect{0, 0, 1920, 1080}));
  EXPECT_EQ(sourcePixels({0.25, 0.5, 0.5, 0.5}, d), (PixelRect{480, 540, 960, 540}));
  // Fractions widen to whole pixels and stay inside the display.
  EXPECT_EQ(sourcePixels({0.0001, 0.0001, 0.05, 0.05}, {100, 100}), (PixelRect{0, 0, 6, 6}));
  // 0.95 of 101 is 95.95, so the start rounds down to 95 and the end reaches 101, which makes 6
  // pixels.
  EXPECT_EQ(sourcePixels({0.95, 0.95, 0.05, 0.05}, {101, 101}), (PixelRect{95, 95, 6, 6}));
  EXPECT_EQ(sourcePixels({0.5, 0.5, 0.5, 0.5}, {0, 0}), (PixelRect{0, 0, 0, 0}));
}

TEST(CaptureSizing, PacingFpsIsOneToAThousand) {
  EXPECT_EQ(pacingFps(0), 1);
  EXPECT_EQ(pacingFps(1), 1);
  EXPECT_EQ(pacingFps(-7), 1);
  EXPECT_EQ(pacingFps(120), 120);
  EXPECT_EQ(pacingFps(INT32_MAX), 1000);  // never a zero frame interval
}

// Each luma sample holds 10 * row + column, so an average shows which of the 3 x 3 neighbours were
// read. At (1, 1) the nine add up to 99 and give 11. At a border the divisor shrinks to the
// samples inside, and with none inside there is no value.
TEST(CaptureSizing, SampleLumaAveragesTheSamplesInside) {
  YuvFrame f(4, 4);
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) f.y()[row * f.strideY() + col] = uint8_t(10 * row + col);
  EXPECT_EQ(sampleLuma(f, 1, 1), (0 + 1 + 2 + 10 + 11 + 12 + 20 + 21 + 22) / 9);
  EXPECT_EQ(sampleLuma(f, 0, 0), (0 + 1 + 10 + 11) / 4);  // corner: the 4 inside
  EXPECT_EQ(sampleLuma(f, 4, 4), 33);                      // only (3, 3) inside
  EXPECT_EQ(sampleLuma(f, 10, 10), std::nullopt);
  // Neighbours of these extremes do not fit in 32 bits, so the bounds check must not overflow
  // while forming them.
  EXPECT_EQ(sampleLuma(f, INT32_MIN, INT32_MAX), std::nullopt);
}

}  // namespace
}  // namespace tavrin
