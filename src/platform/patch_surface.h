#pragma once
// The desktop as the measurement patch needs it: the displays, the work area the window
// manager leaves free, and one small square window that clicks pass through, that stays above
// the other windows and that a screen grab does capture. Linux backend:
// platform/linux/x_patch_surface.h; fake: platform/fake/fake_patch_surface.h.
//
// Threads: one thread only (the main runner).

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/displays.h"

namespace tavrin {

// A rectangle in root-window pixels.
struct RootRect {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool operator==(const RootRect&) const = default;
};

class PatchSurface {
 public:
  virtual ~PatchSurface() = default;
  virtual std::vector<DisplayInfo> displays() = 0;
  // The current desktop's work area in root pixels; nullopt when the window manager publishes none.
  virtual std::optional<RootRect> workArea() = 0;
  // Creates the square on first use, puts its top-left corner at (x, y) with the given side,
  // shows it and raises it above the other windows.
  virtual void place(int32_t x, int32_t y, int32_t side) = 0;
  // Fills the square with one grey (0 black ... 255 white), drawn before the call returns.
  virtual void paint(uint8_t grey) = 0;
  // Takes the square off the screen (kept for the next place()).
  virtual void hide() = 0;
};

}  // namespace tavrin
