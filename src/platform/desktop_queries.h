#pragma once
// Questions the session asks the desktop while it streams: the displays (the shared display
// list), where the pointer is, and what the cursor looks like. Linux backend:
// platform/linux/x_desktop_queries.h. Thread-safe: any thread may ask.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/displays.h"

namespace tavrin {

struct CursorImage {
  uint32_t width = 0, height = 0;  // pixels (= points)
  uint32_t hotX = 0, hotY = 0;
  std::vector<uint32_t> argb;      // premultiplied ARGB, row by row
};

class DesktopQueries {
 public:
  virtual ~DesktopQueries() = default;
  virtual std::vector<DisplayInfo> displays() = 0;
  // Global position of the pointer; nullopt when it cannot be read.
  virtual std::optional<std::pair<double, double>> pointer() = 0;
  virtual std::optional<CursorImage> cursor() = 0;
};

// PNG bytes of a cursor image (straight alpha); empty when it cannot be encoded.
std::string encodeCursorPng(const CursorImage& image);

}  // namespace tavrin
