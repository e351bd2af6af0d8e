/*
 * Turns a device's viewport into the preset, name, physical size and mode list of its virtual
 * monitor. ipadSize does the arithmetic for both virtualPreset and ipadRegisterSizes, so for a
 * flat layout the chosen size and the registered sizes round and cap alike. Device kinds outside
 * scalesByPixels bypass it and get a fitted preset and no list of their own. Nothing is kept
 * between calls.
 */
#include "session/virtual_monitor_sizing.h"

#include <algorithm>
#include <cmath>

#include "session/session_screens.h"

namespace tavrin::virtual_monitor_sizing {
namespace {

bool scalesByPixels(int kind) {
  return kind == KVLHello::IPAD || kind == KVLHello::ANDROID_PHONE || kind == KVLHello::MAC ||
         kind == KVLHello::IPHONE;
}

// The size the device wants: monitor_width / monitor_height where given, each side on its own.
std::pair<int64_t, int64_t> workingSize(const KVLViewport& v) {
  return {v.monitor_width() != 0 ? v.monitor_width() : v.width(),
          v.monitor_height() != 0 ? v.monitor_height() : v.height()};
}

void appendUnique(std::vector<PointSize>& list, PointSize size) {
  if (std::find(list.begin(), list.end(), size) == list.end()) list.push_back(size);
}

}  // namespace

// For example, 2340 x 1080 pixels at 120 % is 1170 x 540 points before scaling. The short side
// needs a factor of 600 / 540, so the total factor is 1.333 and the result is 1560 x 720.
std::optional<PointSize> ipadSize(int64_t pw, int64_t ph, int64_t percent) {
  if (pw <= 0 || ph <= 0) return std::nullopt;
  const double x = double(pw) / kPixelsPerPoint, y = double(ph) / kPixelsPerPoint;
  const double s = std::max(kShortSidePt / std::min(x, y), 1.0);
  const double g = double(percent) * s / 100;
  double w = std::round(x * g), h = std::round(y * g);
  // Both sides shrink by the same ratio: 20000 x 5000 becomes 16384 x 4096. The short side may
  // drop below 600 here.
  if (const double longest = std::max(w, h); longest > kLargestSide) {
    w = std::round(w * kLargestSide / longest);
    h = std::round(h * kLargestSide / longest);
  }
  // The lower bound matters for extreme shapes: 1 x 100000 pixels at 100 % shrinks to 0 x 16384
  // after rounding, and the clamp makes it 1 x 16384.
  return PointSize{int32_t(std::clamp(w, 1.0, double(kLargestSide))),
                   int32_t(std::clamp(h, 1.0, double(kLargestSide)))};
}

VirtualMonitorPreset virtualPreset(const KVLViewport& viewport, int deviceKind, uint32_t topSize,
                                   int scalePercent) {
  // A folded posture decides the layout alone; device kind and scale count only after the switch.
  switch (viewport.posture()) {
    case KVLPosture::TABLETOP:
      // Limited first, because a larger unsigned value would not fit the signed index.
      return VirtualMonitorPreset::top(int32_t(std::min<uint32_t>(topSize, INT32_MAX)));
    case KVLPosture::BOOK:
      return VirtualMonitorPreset::book();
    case KVLPosture::COVER:
      return VirtualMonitorPreset::cover(viewport.width() >= viewport.height());
    default:
      break;
  }
  const auto [w, h] = workingSize(viewport);
  if (scalesByPixels(deviceKind)) {
    if (const auto size = ipadSize(w, h, scalePercent))
      return VirtualMonitorPreset::flat(size->width, size->height);
  }
  // Also reached by a pixel-scaled device whose width or height is zero.
  return VirtualMonitorPreset::flatFitting(w, h);
}

Identity virtualMonitorIdentity(const KVLViewport& viewport, int deviceKind) {
  Identity identity;
  identity.name = SessionScreenReporter::deviceLabel(deviceKind) + std::string(kNameSuffix);
  const double w = viewport.screen_w_mm(), h = viewport.screen_h_mm();
  // Both sides must be finite and positive. One bad side discards the pair, so a reported side is
  // never mixed with a default one.
  const bool given = std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0;
  identity.sizeMm = given ? SizeMm{w, h} : kDefaultSizeMm;
  return identity;
}

std::optional<std::vector<PointSize>> ipadRegisterSizes(const KVLViewport& viewport, int deviceKind,
                                                        int scalePercent) {
  if (!scalesByPixels(deviceKind)) return std::nullopt;
  auto [w, h] = workingSize(viewport);
  std::vector<PointSize> sizes;
  if (deviceKind == KVLHello::MAC) {
    // Each missing full side falls back to the working side on its own, whereas the iPhone branch
    // below needs both full sides before it uses either.
    const int64_t fw = viewport.full_width() != 0 ? viewport.full_width() : w;
    const int64_t fh = viewport.full_height() != 0 ? viewport.full_height() : h;
    const std::pair<std::pair<int64_t, int64_t>, int> candidates[] = {
        {{w, h}, scalePercent}, {{fw, fh}, 100}, {{fw, fh}, 120}, {{fw, fh}, 140},
        {{fw, fh}, scalePercent}};
    for (const auto& [size, percent] : candidates) {
      if (size.first <= 0 || size.second <= 0) continue;
      if (const auto s = ipadSize(size.first, size.second, percent)) appendUnique(sizes, *s);
    }
    return sizes;
  }
  if (deviceKind == KVLHello::IPHONE && viewport.full_width() != 0 && viewport.full_height() != 0) {
    w = viewport.full_width();
    h = viewport.full_height();
  }
  const int64_t longSide = std::max(w, h), shortSide = std::min(w, h);
  // Each scale is registered in both orientations, landscape first. With 2340 x 1080 and a
  // requested 120 %, the list is 1300 x 600, 1560 x 720 and 1820 x 840, each followed by its
  // rotation; the repeated 120 adds nothing. A zero side gives an empty list, not nullopt.
  for (int percent : {100, 120, 140, scalePercent}) {
    if (shortSide == 0) continue;
    const auto s = ipadSize(longSide, shortSide, percent);
    if (!s) continue;
    appendUnique(sizes, *s);
    appendUnique(sizes, {s->height, s->width});
  }
  return sizes;
}

}  // namespace tavrin::virtual_monitor_sizing
