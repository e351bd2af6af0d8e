#pragma once
// The shapes a virtual monitor takes: a free `flat` size, the top half of a foldable phone
// (`top`, three layouts), the phone's `cover` screen and the open `book`. Plain values; any
// thread.

#include <cstdint>
#include <vector>

#include "platform/virtual_displays.h"

namespace tavrin {

struct VirtualMonitorPreset {
  enum class Kind { flat, top, cover, book };
  Kind kind = Kind::flat;
  int32_t width = 0, height = 0;  // flat
  int32_t index = 0;              // top
  bool landscape = false;         // cover

  static VirtualMonitorPreset flat(int32_t w, int32_t h) { return {Kind::flat, w, h, 0, false}; }
  static VirtualMonitorPreset top(int32_t index) { return {Kind::top, 0, 0, index, false}; }
  static VirtualMonitorPreset cover(bool landscape) { return {Kind::cover, 0, 0, 0, landscape}; }
  static VirtualMonitorPreset book() { return {Kind::book, 0, 0, 0, false}; }

  // A flat preset fitted to a device of pw x ph pixels (two pixels per point, short side at
  // least 600 points, within maxPt); 1092 x 984 when that cannot be.
  static VirtualMonitorPreset flatFitting(int64_t pw, int64_t ph);

  // The size in points.
  PointSize size() const;

  // Equal when case and payload are equal (the other fields do not count).
  bool operator==(const VirtualMonitorPreset& other) const;

  static const std::vector<PointSize>& topSizes();
  // The default mode list: the extra mode, the top sizes, book, cover landscape and portrait.
  static const std::vector<PointSize>& fixed();
  // The largest width and height of `fixed`.
  static PointSize maxPt();
};

}  // namespace tavrin
