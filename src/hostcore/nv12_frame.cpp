/*
 * Allocates both planes of a picture as one aligned block, fills it with a colour and averages
 * luma around a point.
 */
#include "hostcore/nv12_frame.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace tavrin {
namespace {
constexpr int kAlign = 64;
// Rounds up to a multiple of 64: 1920 stays 1920, 1921 becomes 1984.
int alignUp(int v) { return (v + kAlign - 1) / kAlign * kAlign; }
}  // namespace

Nv12Frame::Nv12Frame(int width, int height) : width_(width), height_(height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
    throw std::invalid_argument("Nv12Frame: bad size");
  strideY_ = alignUp(width);
  strideUV_ = alignUp(width + (width & 1));
  const size_t bytes = size_t(strideY_) * size_t(height) + size_t(strideUV_) * size_t(chromaHeight());
  // std::aligned_alloc wants a size that is a multiple of the alignment, hence the rounding.
  mem_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign)));
  if (!mem_) throw std::bad_alloc();
}

void Nv12Frame::fill(uint8_t luma, uint8_t cb, uint8_t cr) {
  // Writes only the visible width; the padding up to the stride keeps its old content.
  for (int row = 0; row < height_; ++row) std::memset(y() + size_t(row) * strideY_, luma, size_t(width_));
  for (int row = 0; row < chromaHeight(); ++row) {
    uint8_t* line = uv() + size_t(row) * strideUV_;
    for (int i = 0; i < (width_ + 1) / 2; ++i) {
      line[2 * i] = cb;
      line[2 * i + 1] = cr;
    }
  }
}

std::optional<int> sampleLuma(const Nv12Frame& frame, int x, int y) {
  int sum = 0, count = 0;
  // 64-bit bounds keep y - 1 and y + 1 from overflowing at the limits of int.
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
