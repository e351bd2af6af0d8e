#pragma once
// One captured picture in 8-bit 4:2:0 YUV, BT.709 limited range: the pixel buffer that the
// capture delivers and the encoder consumes, in the plane layout the encoder takes, so that no
// one has to repack it on the way. NV12: a Y plane, then one plane of interleaved U and V at
// half resolution (libx264, VA-API). I420: a Y plane, then a U plane and a V plane at half
// resolution (libx265). A frame is filled once by its producer and then shared read-only
// (std::shared_ptr<const YuvFrame>); handing the same owner on again means "the same picture".
// Its memory may later hold another picture under a new owner (YuvFramePool), so an address
// alone does not tell pictures apart.
// Planes start 64-byte aligned and their strides are multiples of 64, as SIMD code wants.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tavrin {

enum class PixelLayout : uint8_t { nv12, i420 };

// "NV12" or "I420".
const char* pixelLayoutName(PixelLayout layout);

class YuvFrame {
 public:
  // Both sides must be positive; odd sides get chroma planes rounded up.
  YuvFrame(int width, int height, PixelLayout layout = PixelLayout::nv12);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelLayout layout() const { return layout_; }
  // 2 for NV12, 3 for I420.
  int planeCount() const { return layout_ == PixelLayout::nv12 ? 2 : 3; }
  // Plane 0 is Y; planes 1 and 2 are the chroma (1 alone, interleaved, in NV12).
  int stride(int plane) const { return plane == 0 ? strideY_ : strideC_; }
  int rows(int plane) const { return plane == 0 ? height_ : chromaHeight(); }
  int chromaHeight() const { return (height_ + 1) / 2; }
  int chromaWidth() const { return (width_ + 1) / 2; }
  uint8_t* plane(int index) { return mem_.get() + offset(index); }
  const uint8_t* plane(int index) const { return mem_.get() + offset(index); }
  size_t byteSize() const { return offset(planeCount()); }

  int strideY() const { return strideY_; }
  uint8_t* y() { return plane(0); }
  const uint8_t* y() const { return plane(0); }

  // Fills the whole picture with one colour given as limited-range Y, U, V.
  void fill(uint8_t luma, uint8_t cb, uint8_t cr);
  // The U and V samples of the chroma sample (x, y), both in half resolution.
  std::pair<uint8_t, uint8_t> chromaAt(int x, int y) const;

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  size_t offset(int plane) const {
    return plane == 0 ? 0 : size_t(strideY_) * size_t(height_) + size_t(plane - 1) * size_t(strideC_) * size_t(chromaHeight());
  }
  int width_, height_;
  PixelLayout layout_;
  int strideY_, strideC_;
  std::unique_ptr<uint8_t, Free> mem_;
};

using YuvFramePtr = std::shared_ptr<const YuvFrame>;

// A copy of `frame` in `layout` (the same object when it is in that layout already).
YuvFramePtr inLayout(const YuvFramePtr& frame, PixelLayout layout);

// The mean luma of the up to nine samples around (x, y) that lie inside the picture, truncated;
// nullopt when none does.
std::optional<int> sampleLuma(const YuvFrame& frame, int x, int y);

}  // namespace tavrin
