#pragma once
// One captured picture in NV12 (a Y plane, then one plane of interleaved U and V at half
// resolution), BT.709 limited range: the pixel buffer that the capture delivers and the encoder
// consumes. A frame is filled once by its producer and then shared read-only
// (std::shared_ptr<const Nv12Frame>); handing the same object on again means "the same picture".
// Planes start 64-byte aligned and their strides are multiples of 64, as SIMD code wants.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tavrin {

class Nv12Frame {
 public:
  // Both sides must be positive; odd sides get a chroma plane rounded up.
  Nv12Frame(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int strideY() const { return strideY_; }
  int strideUV() const { return strideUV_; }
  int chromaHeight() const { return (height_ + 1) / 2; }

  uint8_t* y() { return mem_.get(); }
  uint8_t* uv() { return mem_.get() + size_t(strideY_) * size_t(height_); }
  const uint8_t* y() const { return mem_.get(); }
  const uint8_t* uv() const { return mem_.get() + size_t(strideY_) * size_t(height_); }

  // Fills the whole picture with one colour given as limited-range Y, U, V.
  void fill(uint8_t luma, uint8_t cb, uint8_t cr);

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  int width_, height_, strideY_, strideUV_;
  std::unique_ptr<uint8_t, Free> mem_;
};

using Nv12FramePtr = std::shared_ptr<const Nv12Frame>;

// The mean luma of the up to nine samples around (x, y) that lie inside the picture, truncated;
// nullopt when none does.
std::optional<int> sampleLuma(const Nv12Frame& frame, int x, int y);

}  // namespace tavrin
