/*
 * Turns a target rate into a picture scale and frame rate. One index walks a ladder of levels
 * fixed at construction; another caps the scale so that a key frame fits its byte budget, and the
 * level in force takes the smaller scale of the two. A key frame refreshes the size estimate and
 * alone can lower the cap, while update() can raise it or move one rung. Both share lastChange_,
 * so a move of one holds back the other's next climb.
 */
#include "rtc/degradation_policy.h"

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

constexpr double kScaleSteps[] = {1.0, 0.75, 0.5, 0.35};
constexpr double kFpsSteps[] = {1.0, 0.75, 0.5, 0.34, 0.25};
constexpr int kMinFps = 5;

// At least 5 fps unless the maximum itself is lower: with a maximum of 10, the factor 0.34 rounds
// to 3 and is raised to 5.
int stepFps(int maxFps, double factor) {
  return std::max(std::min(kMinFps, maxFps), int(std::lround(maxFps * factor)));
}

}  // namespace

DegradationPolicy::DegradationPolicy(Preference preference, int maxFps) {
  maxFps = std::max(maxFps, 1);
  switch (preference) {
    case Preference::maintainFramerate:
      for (double s : kScaleSteps) ladder_.push_back({s, maxFps});
      break;
    case Preference::maintainResolution:
      for (double f : kFpsSteps) ladder_.push_back({1.0, stepFps(maxFps, f)});
      break;
    case Preference::balanced: {
      // Frame rate first, then scale, in turn.
      size_t si = 0, fi = 0;
      ladder_.push_back({kScaleSteps[0], maxFps});
      while (si + 1 < std::size(kScaleSteps) || fi + 1 < std::size(kFpsSteps)) {
        // With a maximum of 30 the rungs are 1.0/30, 1.0/23, 0.75/23, 0.75/15, 0.5/15, 0.5/10,
        // 0.35/10 and 0.35/8.
        if (fi + 1 < std::size(kFpsSteps) && (fi <= si || si + 1 == std::size(kScaleSteps)))
          ++fi;
        else
          ++si;
        ladder_.push_back({kScaleSteps[si], stepFps(maxFps, kFpsSteps[fi])});
      }
      break;
    }
  }
  // Equal neighbours (a low frame rate that cannot go lower) are one level.
  ladder_.erase(std::unique(ladder_.begin(), ladder_.end()), ladder_.end());
}

double DegradationPolicy::keyFrameBudgetBytes(double targetKbps) {
  return std::max(targetKbps, 0.0) * 1000 / 8 * std::chrono::duration<double>(kKeyFrameBudget).count();
}

DegradationPolicy::Level DegradationPolicy::level() const {
  Level l = ladder_[index_];
  l.scale = std::min(l.scale, kScaleSteps[capIndex_]);
  return l;
}

// True means the cap index moved; level() may still be the same when the ladder's own scale is
// smaller, so callers compare levels.
bool DegradationPolicy::updateCap(TimePoint at, double targetKbps, bool mayLower) {
  if (!keyBytesAtFullScale_ || targetKbps <= 0) return false;
  const double budget = keyFrameBudgetBytes(targetKbps);
  auto keyBytes = [&](size_t step) { return *keyBytesAtFullScale_ * kScaleSteps[step] * kScaleSteps[step]; };
  if (mayLower) {
    // Lowering waits for no hold time and can skip steps: 100,000 bytes at full scale against a
    // budget of 30,000 shrink to 56,250, then 25,000, so the cap lands on 0.5.
    size_t fits = capIndex_;
    while (fits + 1 < std::size(kScaleSteps) && keyBytes(fits) > budget) ++fits;
    if (fits > capIndex_) {
      capIndex_ = fits;
      capUpSince_.reset();
      lastChange_ = at;
      return true;
    }
  }
  // The largest step above whose key frame the target covers with the margin.
  size_t covered = capIndex_;
  while (covered > 0 && budget >= kUpMargin * keyBytes(covered - 1)) --covered;
  if (covered == capIndex_) {
    capUpSince_.reset();
    return false;
  }
  if (!capUpSince_) capUpSince_ = at;
  if (at - *capUpSince_ < kUpHoldTime || (lastChange_ && at - *lastChange_ < kHoldTime)) return false;
  capIndex_ = covered;
  capUpSince_.reset();
  lastChange_ = at;
  return true;
}

std::optional<DegradationPolicy::Level> DegradationPolicy::onKeyFrame(TimePoint at, size_t bytes, double keyPixels,
                                                                       double fullScalePixels, double targetKbps) {
  if (bytes == 0 || !(keyPixels > 0) || !(fullScalePixels > 0)) return std::nullopt;
  // Scaled by pixel count, so key frames of different sizes compare: 40,000 bytes at half scale
  // count as 160,000.
  keyBytesAtFullScale_ = double(bytes) * fullScalePixels / keyPixels;
  const Level before = level();
  updateCap(at, targetKbps, true);
  if (level() == before) return std::nullopt;
  return level();
}

double DegradationPolicy::needKbps(const Level& l, double fullScalePixels) const {
  return fullScalePixels * l.scale * l.scale * l.fps * kMinBitsPerPixel / 1000;
}

std::optional<DegradationPolicy::Level> DegradationPolicy::update(TimePoint at, double targetKbps,
                                                                   double fullScalePixels) {
  if (fullScalePixels <= 0 || targetKbps <= 0) return std::nullopt;
  const Level before = level();
  if (updateCap(at, targetKbps, false)) return level() == before ? std::nullopt : std::optional(level());
  const bool down = targetKbps < needKbps(ladder_[index_], fullScalePixels) && index_ + 1 < ladder_.size();
  const bool upCovered = index_ > 0 && targetKbps >= kUpMargin * needKbps(ladder_[index_ - 1], fullScalePixels);
  // Tracked before the hold check below, so covered time during the hold counts; a single
  // uncovered update restarts the wait.
  if (!upCovered)
    upSince_.reset();
  else if (!upSince_)
    upSince_ = at;
  if (lastChange_ && at - *lastChange_ < kHoldTime) return std::nullopt;
  size_t next = index_;
  if (down)
    next = index_ + 1;
  else if (upCovered && at - *upSince_ >= kUpHoldTime)
    next = index_ - 1;
  if (next == index_) return std::nullopt;
  index_ = next;
  lastChange_ = at;
  upSince_.reset();
  // The rung has moved, but the cap's smaller scale can hide it, and then there is nothing to
  // report.
  if (level() == before) return std::nullopt;
  return level();
}

}  // namespace tavrin
