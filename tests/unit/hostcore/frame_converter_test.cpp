/*
 * Checks the conversion from BGRX to YUV 4:2:0 in both chroma layouts. Colours are compared with
 * values computed from the BT.709 formulas, while layouts, repacked frames and reused frames are
 * compared sample by sample. The last test follows object addresses to see when the converter
 * hands out the same frame again, which depends on the caller letting go of its pointer first.
 */
#include "hostcore/frame_converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
    // The centre is scaled along with the picture: swatch 5 lies in column 1, row 1, so its centre
    // (48, 48) becomes (24, 24) at 64 x 32, and its chroma is read at (12, 12). At a centre,
    // scaling mixes in no neighbouring tile.
    const auto [x, y] = SwatchPicture::centre(i, c.width, c.height);
    const auto [u, v] = frame->chromaAt(x / 2, y / 2);
    // The tolerance of 1 covers integer rounding in the conversion; there is no lossy coding here
    // as in the encoder tests.
    EXPECT_NEAR(*sampleLuma(*frame, x, y), want.y, 1) << test::swatches()[i].name;
    EXPECT_NEAR(u, want.u, 1) << test::swatches()[i].name;
    EXPECT_NEAR(v, want.v, 1) << test::swatches()[i].name;
  }
}

// 128 x 64 is the picture's own size, four tiles by two of 32 pixels each; 64 x 32 halves it, so
// scaling is covered in both layouts.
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
      // chromaAt gives the U and V pair whatever the layout, so interleaved and planar frames can
      // be compared directly. A 128 x 64 picture has 64 x 32 such pairs.
      ASSERT_EQ(i420->chromaAt(x, y), nv12->chromaAt(x, y)) << x << "," << y;
      ASSERT_EQ(repacked->chromaAt(x, y), nv12->chromaAt(x, y)) << x << "," << y;
      ASSERT_EQ(back->chromaAt(x, y), nv12->chromaAt(x, y)) << x << "," << y;
    }
}

// Every visible sample of both pictures is the same.
void expectSamePicture(const YuvFrame& got, const YuvFrame& want, const std::string& what) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(got.layout(), want.layout()) << what;
  for (int plane = 0; plane < got.planeCount(); ++plane) {
    // chromaWidth counts U and V pairs, so an interleaved row has twice as many bytes as a planar
    // one. Rows are compared one by one over their visible bytes, because strides may differ and
    // padding has no defined content.
    const int bytes = plane == 0 || got.layout() == PixelLayout::nv12 ? 2 * got.chromaWidth() : got.chromaWidth();
    for (int row = 0; row < got.rows(plane); ++row)
      ASSERT_EQ(0, std::memcmp(got.plane(plane) + size_t(row) * size_t(got.stride(plane)),
                               want.plane(plane) + size_t(row) * size_t(want.stride(plane)),
                               size_t(plane == 0 ? got.width() : bytes)))
          << what << ": plane " << plane << " row " << row;
  }
}

// Frames come from the converter's pool: a frame still held is never written again, and one
// let go comes back with every sample of the new picture (none of the old one left).
TEST(FrameConverter, ReusesFramesLetGoAndOverwritesThemWhole) {
  SwatchPicture swatches;
  const int w = SwatchPicture::width(), h = SwatchPicture::height();
  // Filling all four bytes with 0x80 gives one flat grey, so tiles left over from the swatch
  // picture would stand out.
  std::vector<uint8_t> grey(size_t(w) * size_t(h) * 4, 0x80);
  const BgrxView flat{grey.data(), w, h, w * 4};
  for (PixelLayout layout : {PixelLayout::nv12, PixelLayout::i420}) {
    const std::string name = pixelLayoutName(layout);
    FrameConverter converter(2);
    auto held = converter.convert(swatches.view(), 128, 64, layout);
    auto other = converter.convert(swatches.view(), 128, 64, layout);
    ASSERT_TRUE(held && other);
    EXPECT_NE(held.get(), other.get()) << name;
    // Kept only to compare addresses. After the reset it owns nothing and must not be read
    // through.
    const YuvFrame* memory = other.get();
    other.reset();
    const auto again = converter.convert(flat, 128, 64, layout);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), memory) << name;
    // The expected picture comes from a new converter, which has no earlier frame to reuse. Both
    // temporaries live until the call has ended.
    expectSamePicture(*again, *FrameConverter(1).convert(flat, 128, 64, layout), name + " reused");
    // Checked last, after the pool has been written again: a frame still held must have kept its
    // swatches.
    expectSamePicture(*held, *FrameConverter(1).convert(swatches.view(), 128, 64, layout), name + " held");
  }
}

}  // namespace
}  // namespace tavrin
