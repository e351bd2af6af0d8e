#include "hostcore/capture_sizing.h"

#include <algorithm>
#include <cmath>

namespace tavrin::capture_sizing {
namespace {

double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Rectangle with non-negative sides, as a negative side is read from the other edge.
RectD standardized(RectD r) {
  r.x = finiteOr(r.x, 0);
  r.y = finiteOr(r.y, 0);
  r.width = finiteOr(r.width, 1);
  r.height = finiteOr(r.height, 1);
  if (r.width < 0) {
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

bool hasSize(SizeD s) {
  return std::isfinite(s.width) && std::isfinite(s.height) && s.width > 0 && s.height > 0;
}

// Truncates toward zero, clears the lowest bit, raises to 64 when below 65. `v` is finite and
// non-negative and no larger than the viewport, so it fits an int32. A side that is a whole
// number but came out of the scaling a hair below it (1079.9999999 for a 1080-pixel display)
// counts as that whole number, so a display is never captured 2 pixels short.
int32_t evenSide(double v) {
  constexpr double kRoundingNoise = 1e-6;
  const double capped = std::min(v + kRoundingNoise, double(INT32_MAX - 1));
  int32_t side = int32_t(capped) & ~int32_t(1);
  return side < kMinimumSide + 1 ? kMinimumSide : side;
}

}  // namespace

RectD clampRegion(RectD region) {
  const RectD r = standardized(region);
  const double w = std::min(1.0, std::max(0.05, r.width));
  const double h = std::min(1.0, std::max(0.05, r.height));
  const double x = std::min(std::max(r.x, 0.0), 1.0 - w);
  const double y = std::min(std::max(r.y, 0.0), 1.0 - h);
  return {x, y, w, h};
}

OutputSize nominalOutput(SizeD displayPt, SizeD displayPx, RectD region, int32_t viewportW,
                         int32_t viewportH) {
  const RectD r = standardized(region);
  if (!hasSize(displayPt)) return kFallbackSize;
  const double srcW = r.width * displayPt.width;
  const double srcH = r.height * displayPt.height;
  if (!(viewportW > 0 && viewportH > 0 && srcW > 0 && srcH > 0) || !std::isfinite(srcW) ||
      !std::isfinite(srcH))
    return kFallbackSize;
  const double s = std::min(double(viewportH) / srcH, double(viewportW) / srcW);
  double w = srcW * s;
  double h = srcH * s;
  const double capW = finiteOr(displayPx.width, 0) * r.width;
  if (capW > 0 && capW < w) {
    const double f = capW / w;
    w *= f;
    h *= f;
  }
  return {evenSide(w), evenSide(h)};
}

OutputSize alternateOutput(OutputSize nominal, int64_t configGen) {
  if (configGen % 2 != 0) return nominal;
  return {std::max(nominal.width, kMinimumSide + 2) - 2,
          std::max(nominal.height, kMinimumSide + 2) - 2};
}

OutputSize fitSize(SizeD displayPt, SizeD displayPx, int32_t viewportW, int32_t viewportH) {
  return nominalOutput(displayPt, displayPx, kWholeRegion, viewportW, viewportH);
}

std::optional<RectD> sourceRect(RectD region, SizeD displayPt) {
  const RectD r = standardized(region);
  if (r.width >= 0.999 && r.height >= 0.999) return std::nullopt;
  return RectD{r.x * displayPt.width, r.y * displayPt.height, r.width * displayPt.width,
               r.height * displayPt.height};
}

PixelRect sourcePixels(RectD region, SizeD displayPt) {
  const double dw = hasSize(displayPt) ? std::min(displayPt.width, double(INT32_MAX)) : 0;
  const double dh = hasSize(displayPt) ? std::min(displayPt.height, double(INT32_MAX)) : 0;
  const auto src = sourceRect(region, {dw, dh});
  if (!src || dw < 1 || dh < 1) return {0, 0, int32_t(dw), int32_t(dh)};
  const double x0 = std::clamp(std::floor(src->x), 0.0, dw - 1);
  const double y0 = std::clamp(std::floor(src->y), 0.0, dh - 1);
  const double x1 = std::clamp(std::ceil(src->x + src->width), x0 + 1, dw);
  const double y1 = std::clamp(std::ceil(src->y + src->height), y0 + 1, dh);
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

int32_t pacingFps(int32_t fps) { return std::clamp(fps, int32_t(1), int32_t(1000)); }

}  // namespace tavrin::capture_sizing
