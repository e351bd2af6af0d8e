#pragma once
// A small BGRX picture of flat colour tiles and the BT.709 limited-range values each tile must
// come out as, for the converter's and the encoders' colour checks.

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/screen_grabber.h"

namespace tavrin::test {

struct Swatch {
  const char* name;
  uint8_t r, g, b;
};

inline const std::vector<Swatch>& swatches() {
  static const std::vector<Swatch> all = {
      {"black", 0, 0, 0},      {"white", 255, 255, 255}, {"red", 255, 0, 0},    {"green", 0, 255, 0},
      {"blue", 0, 0, 255},     {"grey", 128, 128, 128},  {"orange", 255, 160, 32}, {"teal", 0, 128, 128},
  };
  return all;
}

struct Yuv {
  int y, u, v;
};

// Y' = 16 + 219 Y, Cb = 128 + 224 (B - Y) / 1.8556, Cr = 128 + 224 (R - Y) / 1.5748.
inline Yuv bt709Limited(const Swatch& s) {
  const double r = s.r / 255.0, g = s.g / 255.0, b = s.b / 255.0;
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {int(std::lround(16 + 219 * luma)), int(std::lround(128 + 224 * (b - luma) / 1.8556)),
          int(std::lround(128 + 224 * (r - luma) / 1.5748))};
}

// The swatches as tiles of kTile x kTile pixels, four to a row.
class SwatchPicture {
 public:
  static constexpr int kTile = 32;
  static constexpr int kColumns = 4;

  SwatchPicture() : pixels_(size_t(width()) * size_t(height()) * 4) {
    for (size_t i = 0; i < swatches().size(); ++i) {
      const Swatch& s = swatches()[i];
      const int x0 = int(i) % kColumns * kTile, y0 = int(i) / kColumns * kTile;
      for (int y = y0; y < y0 + kTile; ++y)
        for (int x = x0; x < x0 + kTile; ++x) {
          uint8_t* p = &pixels_[(size_t(y) * size_t(width()) + size_t(x)) * 4];
          p[0] = s.b;
          p[1] = s.g;
          p[2] = s.r;
          p[3] = 0;
        }
    }
  }
  static int width() { return kTile * kColumns; }
  static int height() { return kTile * int((swatches().size() + kColumns - 1) / kColumns); }
  BgrxView view() { return {pixels_.data(), width(), height(), width() * 4}; }
  // The centre of swatch `i`'s tile, in a picture scaled to `w` x `h`.
  static std::pair<int, int> centre(size_t i, int w, int h) {
    return {(int(i) % kColumns * kTile + kTile / 2) * w / width(), (int(i) / kColumns * kTile + kTile / 2) * h / height()};
  }

 private:
  std::vector<uint8_t> pixels_;
};

}  // namespace tavrin::test
