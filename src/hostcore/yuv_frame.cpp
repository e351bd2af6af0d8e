/*
 * Allocates 4:2:0 pictures as one block and works on them row by row: filling, converting between
 * NV12 and I420, and reading chroma or averaged luma. The constructor fixes the strides, and all
 * later access steps by them because padding may follow the pixels of a row.
 */
#include "hostcore/yuv_frame.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace tavrin {
namespace {
constexpr int kAlign = 64;
// Rounds up to the next multiple of 64: 1918 becomes 1981 / 64 * 64 = 1920, and 1920 stays.
int alignUp(int v) { return (v + kAlign - 1) / kAlign * kAlign; }
}  // namespace

const char* pixelLayoutName(PixelLayout layout) { return layout == PixelLayout::nv12 ? "NV12" : "I420"; }

YuvFrame::YuvFrame(int width, int height, PixelLayout layout) : width_(width), height_(height), layout_(layout) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) throw std::invalid_argument("YuvFrame: bad size");
  strideY_ = alignUp(width);
  // An NV12 chroma row holds two bytes per sample: a width of 1366 has 683 samples, so the stride
  // is 1408 in NV12 and 704 in I420.
  strideC_ = alignUp(layout == PixelLayout::nv12 ? 2 * chromaWidth() : chromaWidth());
  // byteSize() reads both strides, so they must be set first. As multiples of 64 they also make
  // the total one, as aligned_alloc expects.
  mem_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, byteSize())));
  if (!mem_) throw std::bad_alloc();
}

void YuvFrame::fill(uint8_t luma, uint8_t cb, uint8_t cr) {
  // Only visible pixels are written; row padding stays uninitialised.
  for (int row = 0; row < height_; ++row) std::memset(y() + size_t(row) * strideY_, luma, size_t(width_));
  for (int row = 0; row < chromaHeight(); ++row) {
    if (layout_ == PixelLayout::i420) {
      std::memset(plane(1) + size_t(row) * strideC_, cb, size_t(chromaWidth()));
      std::memset(plane(2) + size_t(row) * strideC_, cr, size_t(chromaWidth()));
      continue;
    }
    uint8_t* line = plane(1) + size_t(row) * strideC_;
    for (int i = 0; i < chromaWidth(); ++i) {
      line[2 * i] = cb;
      line[2 * i + 1] = cr;
    }
  }
}

// Coordinates are not checked: x must be below chromaWidth() and y below chromaHeight(). In NV12,
// sample 3 of a row is bytes 6 and 7.
std::pair<uint8_t, uint8_t> YuvFrame::chromaAt(int x, int y) const {
  const size_t row = size_t(y) * size_t(strideC_);
  if (layout_ == PixelLayout::i420) return {plane(1)[row + size_t(x)], plane(2)[row + size_t(x)]};
  return {plane(1)[row + 2 * size_t(x)], plane(1)[row + 2 * size_t(x) + 1]};
}

YuvFramePtr inLayout(const YuvFramePtr& frame, PixelLayout layout) {
  // A null frame comes back as null.
  if (!frame || frame->layout() == layout) return frame;
  auto out = std::make_shared<YuvFrame>(frame->width(), frame->height(), layout);
  for (int row = 0; row < frame->height(); ++row)
    std::memcpy(out->y() + size_t(row) * out->strideY(), frame->y() + size_t(row) * frame->strideY(),
                size_t(frame->width()));
  const int cw = frame->chromaWidth();
  for (int row = 0; row < frame->chromaHeight(); ++row) {
    const uint8_t* from1 = frame->plane(1) + size_t(row) * frame->stride(1);
    uint8_t* to1 = out->plane(1) + size_t(row) * out->stride(1);
    if (layout == PixelLayout::i420) {
      uint8_t* v = out->plane(2) + size_t(row) * out->stride(2);
      for (int i = 0; i < cw; ++i) {
        to1[i] = from1[2 * i];
        v[i] = from1[2 * i + 1];
      }
    } else {
      const uint8_t* v = frame->plane(2) + size_t(row) * frame->stride(2);
      for (int i = 0; i < cw; ++i) {
        to1[2 * i] = from1[i];
        to1[2 * i + 1] = v[i];
      }
    }
  }
  return out;
}

std::optional<int> sampleLuma(const YuvFrame& frame, int x, int y) {
  int sum = 0, count = 0;
  // 64-bit counters keep the step either side of x and y from overflowing at the ends of int. At
  // (0, 0) four samples count, at (-1, -1) one, and at (-2, 0) none.
  for (int64_t row = int64_t(y) - 1; row <= int64_t(y) + 1; ++row)
    for (int64_t col = int64_t(x) - 1; col <= int64_t(x) + 1; ++col)
      if (col >= 0 && col < frame.width() && row >= 0 && row < frame.height()) {
        sum += frame.y()[size_t(row) * frame.strideY() + size_t(col)];
        ++count;
      }
  if (count == 0) return std::nullopt;
  return sum / count;
}

}  // namespace tavrin
