/*
 * Keeps one square near the top-right corner of a display and tells where its centre lies. show()
 * works out the square's frame from the display and the work area; until that has set frame_,
 * setLevel() only remembers the grey and hide() does nothing.
 */
#include "features/measurement_patch.h"

#include <algorithm>

namespace tavrin {
namespace {

// The part of the display the window manager leaves free; the whole display when it publishes
// no work area or the work area misses this display.
RootRect visibleFrame(const DisplayInfo& d, const std::optional<RootRect>& workArea) {
  const RootRect bounds{d.x, d.y, int32_t(d.width), int32_t(d.height)};
  if (!workArea) return bounds;
  // The work area may span several displays: one from x 0 to 3840 is cut to 1920 to 3840 for a
  // display that starts at 1920 and is 1920 wide.
  const int32_t left = std::max(bounds.x, workArea->x);
  const int32_t top = std::max(bounds.y, workArea->y);
  const int32_t right = std::min(bounds.x + bounds.width, workArea->x + workArea->width);
  const int32_t bottom = std::min(bounds.y + bounds.height, workArea->y + workArea->height);
  if (right <= left || bottom <= top) return bounds;
  return {left, top, right - left, bottom - top};
}

}  // namespace

uint8_t MeasurementPatch::greyOf(int64_t level) {
  // Clamping first keeps the multiplication from overflowing; level 2 gives 2 * 255 / 3 = 170.
  const int64_t clamped = std::clamp<int64_t>(level, 0, kMaxLevel);
  return uint8_t(clamped * 255 / kMaxLevel);
}

void MeasurementPatch::show(uint32_t displayID) {
  const auto displays = surface_->displays();
  auto display = findDisplay(displays, displayID);
  if (!display) display = mainDisplay(displays);
  if (!display) {
    if (frame_) surface_->place(frame_->x, frame_->y, kSide);
    return;
  }
  const RootRect v = visibleFrame(*display, surface_->workArea());
  const bool first = !frame_;
  // A free area of 1920x1050 at (0, 30) puts the square at x = 1920 - 96 - 24 = 1800, y = 30 + 24
  // = 54.
  frame_ = RootRect{v.x + v.width - kSide - kMargin, v.y + kMargin, kSide, kSide};
  surface_->place(frame_->x, frame_->y, kSide);
  // Paints the level chosen before the square existed.
  if (first) surface_->paint(grey_);
}

void MeasurementPatch::setLevel(int64_t level) {
  grey_ = greyOf(level);
  if (frame_) surface_->paint(grey_);
}

std::optional<std::pair<float, float>> MeasurementPatch::normalizedCenter(uint32_t displayID) {
  if (!frame_) return std::nullopt;
  const auto display = findDisplay(surface_->displays(), displayID);
  if (!display || display->width == 0 || display->height == 0) return std::nullopt;
  const double cx = frame_->x + frame_->width / 2.0;
  const double cy = frame_->y + frame_->height / 2.0;
  const double left = display->x, top = display->y;
  const double w = display->width, h = display->height;
  // The right and bottom edges are excluded, so a centre on the border between two displays
  // belongs to one only.
  if (cx < left || cy < top || cx >= left + w || cy >= top + h) return std::nullopt;
  return std::make_pair(float((cx - left) / w), float((cy - top) / h));
}

void MeasurementPatch::hide() {
  // frame_ stays set, so normalizedCenter() still answers for a hidden square.
  if (frame_) surface_->hide();
}

}  // namespace tavrin
