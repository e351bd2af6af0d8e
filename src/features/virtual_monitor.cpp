/*
 * Creates one virtual display, switches its size, mirrors other displays to it and removes it, and
 * works out the sizes of the presets. prepare() creates the display, or switches one that exists,
 * and answers through a completion. Switches run one at a time. Two counters make late work
 * harmless: switchGeneration_ marks callbacks of dropped switches as old, and destroyGeneration_
 * does the same for a delayed removal. Callbacks and the timer hold the monitor weakly.
 */
#include "features/virtual_monitor.h"

#include <algorithm>
#include <cmath>

#include "hostcore/log.h"

namespace tavrin {
namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

std::string sizeText(PointSize s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "pt";
}

std::string idList(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

// --- Presets ---

const std::vector<PointSize>& VirtualMonitorPreset::topSizes() {
  static const std::vector<PointSize> sizes{{1332, 600}, {1456, 656}, {1554, 700}};
  return sizes;
}

const std::vector<PointSize>& VirtualMonitorPreset::fixed() {
  static const std::vector<PointSize> sizes{{1092, 984}, {1332, 600}, {1456, 656}, {1554, 700},
                                            {600, 1080}, {1400, 600}, {600, 1400}};
  return sizes;
}

// Width and height are maximised apart: the fixed sizes give 1554 x 1400, a bound that no single
// entry has.
PointSize VirtualMonitorPreset::maxPt() {
  const auto& sizes = fixed();
  if (sizes.empty()) return {1092, 984};
  PointSize max{0, 0};
  for (const auto& s : sizes) {
    max.width = std::max(max.width, s.width);
    max.height = std::max(max.height, s.height);
  }
  return max;
}

PointSize VirtualMonitorPreset::size() const {
  switch (kind) {
    case Kind::flat:
      return {width, height};
    case Kind::top:
      return topSizes()[size_t(std::clamp(index, 0, 2))];
    case Kind::cover:
      return landscape ? PointSize{1400, 600} : PointSize{600, 1400};
    case Kind::book:
      return {600, 1080};
  }
  return {width, height};
}

bool VirtualMonitorPreset::operator==(const VirtualMonitorPreset& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::flat:
      return width == other.width && height == other.height;
    case Kind::top:
      return index == other.index;
    case Kind::cover:
      return landscape == other.landscape;
    case Kind::book:
      return true;
  }
  return false;
}

// Keeps the proportions of a pixel size, taken as two pixels per point, while raising the shorter
// side to 600 pt and staying within maxPt(). 1000 x 2000 becomes 500 x 1000 pt, then 600 x 1200;
// 4000 x 2000 becomes 2000 x 1000 pt, then 1554 x 777.
VirtualMonitorPreset VirtualMonitorPreset::flatFitting(int64_t pw, int64_t ph) {
  const auto fallback = flat(1092, 984);
  if (pw <= 0 || ph <= 0) return fallback;
  const double x = double(pw) / 2, y = double(ph) / 2;
  const double s = std::max(600.0 / std::min(x, y), 1.0);
  const PointSize max = maxPt();
  const double k = std::min({double(max.height) / (s * y), double(max.width) / (s * x), 1.0});
  const double w = std::round(x * s * k), h = std::round(y * s * k);
  // A very long shape cannot meet both limits: 600 x 3000 px grows to 600 x 3000 pt, then shrinks
  // to 280 x 1400, so the fallback is used.
  if (std::min(w, h) < 600) return fallback;
  return flat(int32_t(w), int32_t(h));
}

// --- The monitor ---

std::shared_ptr<VirtualMonitor> VirtualMonitor::create(std::shared_ptr<VirtualDisplayControl> manager,
                                                       std::shared_ptr<DisplayMirroring> mirroring,
                                                       TimerSource& timers) {
  return std::shared_ptr<VirtualMonitor>(
      new VirtualMonitor(std::move(manager), std::move(mirroring), timers));
}

// The wanted size comes first and only once. A size not yet known joins known_ and is offered by
// later switches too, until removeDisplay() clears the list.
std::vector<PointSize> VirtualMonitor::modes(const Preset& first) {
  const PointSize size = first.size();
  if (known_.empty()) known_ = Preset::fixed();
  if (std::find(known_.begin(), known_.end(), size) == known_.end()) known_.push_back(size);
  std::vector<PointSize> out{size};
  for (const auto& k : known_)
    if (k != size) out.push_back(k);
  return out;
}

void VirtualMonitor::prepare(const Preset& preset, bool mirror, const std::string& name,
                             SizeMm sizeMM, const std::optional<std::vector<PointSize>>& registerSizes,
                             Completion completion) {
  ++destroyGeneration_;  // a delayed removal still in flight keeps the display
  std::weak_ptr<VirtualMonitor> weak = weak_from_this();
  // An existing display is reused, so the name, physical size and registered sizes passed in go
  // unused; the mirror is set before the caller is told.
  if (manager_->displayID()) {
    switchTo(preset, [weak, mirror, completion](std::optional<uint32_t> id) {
      if (auto self = weak.lock()) self->setMirror(mirror);
      completion(id);
    });
    return;
  }
  const PointSize size = preset.size();
  if (registerSizes && !registerSizes->empty()) known_ = *registerSizes;
  Log::info("virtual monitor create " + name + " " + std::to_string(int64_t(sizeMM.width)) + "x" +
            std::to_string(int64_t(sizeMM.height)) + "mm");
  const auto list = modes(preset);
  const auto id = manager_->createRetina(
      name, list, size, sizeMM, [weak, preset, mirror, completion](bool selected) {
        if (auto self = weak.lock()) {
          self->ready(selected, preset, mirror, completion);
        } else {
          completion(std::nullopt);
        }
      });
  if (!id) completion(std::nullopt);
}

void VirtualMonitor::ready(bool selected, const Preset& preset, bool mirror, Completion completion) {
  const auto id = manager_->displayID();
  if (!id) {
    completion(std::nullopt);
    return;
  }
  const PointSize size = preset.size();
  if (selected) {
    preset_ = preset;
  } else {
    Log::warn("virtual monitor: Retina mode " + sizeText(size) + " was not selected");
    // The display is kept and its id still handed out; with no preset recorded, a later switch to
    // the same one is tried instead of skipped.
    preset_.reset();
  }
  setMirror(mirror);
  Log::info("virtual monitor ready id=" + std::to_string(*id) + " " + sizeText(size) +
            " mirror=" + boolText(mirror));
  completion(id);
}

void VirtualMonitor::switchTo(const Preset& preset, Completion completion) {
  const auto id = manager_->displayID();
  if (!id) {
    completion(std::nullopt);
    return;
  }
  if (switching_) {
    // At most one switch waits, the newest: with A running and B, then C asked for, B is answered
    // at once with the display's id and C starts after A.
    if (pendingSwitch_) pendingSwitch_->completion(id);  // answered without a switch
    pendingSwitch_ = PendingSwitch{preset, std::move(completion)};
    return;
  }
  if (preset_ && *preset_ == preset) {
    completion(id);
    return;
  }
  switching_ = true;
  const PointSize size = preset.size();
  // Empty while the switch runs and after a failed one, so asking for the same preset again is not
  // taken as done.
  preset_.reset();
  if (!manager_->apply(modes(preset), true))
    Log::warn("virtual monitor applySettings failed for " + sizeText(size));
  std::weak_ptr<VirtualMonitor> weak = weak_from_this();
  const uint64_t generation = switchGeneration_;
  manager_->selectRetina(size.width, size.height,
                         [weak, preset, id, generation, completion](bool selected) {
                           auto self = weak.lock();
                           if (!self) {
                             completion(std::nullopt);  // the display went with the monitor
                             return;
                           }
                           self->switchDone(selected, preset, *id, generation, completion);
                         });
}

void VirtualMonitor::switchDone(bool selected, const Preset& preset, uint32_t displayID,
                                uint64_t generation, Completion completion) {
  const bool current = generation == switchGeneration_;
  if (selected && current) preset_ = preset;
  Log::info("virtual monitor switch → " + sizeText(preset.size()) + " ok=" + boolText(selected));
  // A display removed (or replaced) meanwhile is not reported as the one switched.
  const auto now = manager_->displayID();
  // switching_ is still set here, so a switch asked for from within the completion is queued and
  // started below.
  completion(current && now == displayID ? now : std::nullopt);
  // After dropSwitches() the flag and the queue may belong to a newer switch and must be left
  // alone.
  if (!current) return;
  switching_ = false;
  if (pendingSwitch_) {
    auto next = std::move(*pendingSwitch_);
    pendingSwitch_.reset();
    switchTo(next.preset, std::move(next.completion));
  }
}

void VirtualMonitor::setMirror(bool on) {
  const auto id = manager_->displayID();
  if (!id) return;
  // A non-empty list stands for mirroring on, so a repeated request changes nothing. A mirror call
  // that fails keeps the old list, and the next request tries again.
  if (on == !mirroredDisplays_.empty()) return;
  std::vector<uint32_t> targets;
  if (on) {
    for (uint32_t d : mirroring_->activeDisplays())
      if (d != *id) targets.push_back(d);
  } else {
    targets = mirroredDisplays_;
  }
  const auto result = mirroring_->mirror(targets, on ? *id : 0);
  if (!result) return;
  if (*result == 0) mirroredDisplays_ = on ? targets : std::vector<uint32_t>{};
  Log::info(std::string("virtual monitor mirror=") + boolText(on) +
            " displays=" + idList(on ? targets : std::vector<uint32_t>{}) +
            " result=" + std::to_string(*result));
}

// The generation is raised before the waiting caller is answered: the callback of a switch still
// running then finds its number old, reports nullopt and leaves the state alone.
void VirtualMonitor::dropSwitches() {
  switching_ = false;
  ++switchGeneration_;
  if (pendingSwitch_) {
    auto pending = std::move(*pendingSwitch_);
    pendingSwitch_.reset();
    pending.completion(std::nullopt);  // its caller must not wait for ever
  }
}

void VirtualMonitor::destroy() {
  dropSwitches();
  if (!manager_->displayID()) return;
  const uint64_t generation = ++destroyGeneration_;
  if (mirroredDisplays_.empty()) {
    removeDisplay();
    return;
  }
  setMirror(false);
  Log::info("virtual monitor: unmirrored, destroy after 2.0s");
  std::weak_ptr<VirtualMonitor> weak = weak_from_this();
  // Only the latest number may remove the display: if destroy() took 5 and prepare() has since
  // raised it to 6, the timer does nothing.
  timers_.after(kUnmirroredDestroyDelay, [weak, generation] {
    auto self = weak.lock();
    if (self && self->destroyGeneration_ == generation) self->removeDisplay();
  });
}

void VirtualMonitor::destroyNow() {
  dropSwitches();
  if (!manager_->displayID()) return;
  ++destroyGeneration_;  // a delayed removal still in flight finds nothing left to do
  setMirror(false);
  removeDisplay();
}

// Clearing known_ lets the next display start from the fixed or registered sizes, without those
// added for this one.
void VirtualMonitor::removeDisplay() {
  manager_->destroy();
  preset_.reset();
  known_.clear();
}

}  // namespace tavrin
