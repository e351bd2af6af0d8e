#include "hostcore/frame_converter.h"

#include <gtest/gtest.h>

#include "colour_fixture.h"

namespace tavrin {
namespace {

using test::SwatchPicture;

struct ConversionCase {
  PixelLayout layout;
  int width, height;  // output size
};

class FrameConverterTest : public testing::TestWithParam<ConversionCase> {};

// Every tile comes out as its BT.709 limited-range colour, in the layout asked for, at the
// grab's size and scaled.
TEST_P(FrameConverterTest, SwatchesComeOutAsBt709LimitedRange) {
  const ConversionCase c = GetParam();
  SwatchPicture picture;
  FrameConverter converter(1);
  const auto frame = converter.convert(picture.view(), c.width, c.height, c.layout);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->layout(), c.layout);
  EXPECT_EQ(frame->width(), c.width);
  EXPECT_EQ(frame->height(), c.height);
  for (size_t i = 0; i < test::swatches().size(); ++i) {
    const auto want = test::bt709Limited(test::swatches()[i]);
    const auto [x, y] = SwatchPicture::centre(i, c.width, c.height);
    const auto [u, v] = frame->chromaAt(x / 2, y / 2);
    EXPECT_NEAR(*sampleLuma(*frame, x, y), want.y, 1) << test::swatches()[i].name;
    EXPECT_NEAR(u, want.u, 1) << test::swatches()[i].name;
    EXPECT_NEAR(v, want.v, 1) << test::swatches()[i].name;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameConverterTest,
                         testing::Values(ConversionCase{PixelLayout::nv12, 128, 64},
                                         ConversionCase{PixelLayout::i420, 128, 64},
                                         ConversionCase{PixelLayout::nv12, 64, 32},
                                         ConversionCase{PixelLayout::i420, 64, 32}));

// One converter switching layouts between frames gives each frame in its own layout, and a
// repack into the other layout keeps every sample.
TEST(FrameConverter, LayoutsAlternateAndRepackLosslessly) {
  SwatchPicture picture;
  FrameConverter converter(2);
  const auto nv12 = converter.convert(picture.view(), 128, 64, PixelLayout::nv12);
  const auto i420 = converter.convert(picture.view(), 128, 64, PixelLayout::i420);
  ASSERT_TRUE(nv12 && i420);
  ASSERT_EQ(i420->layout(), PixelLayout::i420);
  const YuvFramePtr repacked = inLayout(nv12, PixelLayout::i420);
  const YuvFramePtr back = inLayout(repacked, PixelLayout::nv12);
  EXPECT_EQ(inLayout(nv12, PixelLayout::nv12), nv12) << "already in that layout: the same object";
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) {
      const uint8_t luma = nv12->y()[y * nv12->strideY() + x];
      ASSERT_EQ(i420->y()[y * i420->strideY() + x], luma) << x << "," << y;
      ASSERT_EQ(repacked->y()[y * repacked->strideY() + x], luma) << x << "," << y;
      ASSERT_EQ(back->y()[y * back->strideY() + x], luma) << x << "," << y;
    }
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(i420->chromaAt(x, y), nv12->chromaAt(x, y)) << x << "," << y;
      ASSERT_EQ(repacked->chromaAt(x, y), nv12->chromaAt(x, y)) << x << "," << y;
      ASSERT_EQ(back->chromaAt(x, y), nv12->chromaAt(x, y)) << x << "," << y;
    }
}

}  // namespace
}  // namespace tavrin
