#include "features/screen_shield.h"

#include <algorithm>
#include <cstring>

#include "hostcore/log.h"

namespace tavrin {

namespace {

void putU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

void putU16(std::string& out, uint16_t value) {
  out.push_back(char(value & 0xFF));
  out.push_back(char(value >> 8));
}

struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;
  uint32_t u32() {
    if (bytes.size() - at < 4) return ok = false, 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    at += 4;
    return v;
  }
  uint16_t u16() {
    if (bytes.size() - at < 2) return ok = false, 0;
    const uint16_t v = uint16_t(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8));
    at += 2;
    return v;
  }
};

// Longest ramp a server reports in practice is a few thousand steps; anything larger is noise.
constexpr uint32_t kMaxRampSize = 65536;

GammaRamp blackRamp(size_t size) {
  return GammaRamp{std::vector<uint16_t>(size, 0), std::vector<uint16_t>(size, 0),
                   std::vector<uint16_t>(size, 0)};
}

bool isBlack(const GammaRamp& ramp) {
  if (ramp.size() == 0) return false;
  for (const auto* channel : {&ramp.red, &ramp.green, &ramp.blue})
    for (uint16_t v : *channel)
      if (v != 0) return false;
  return true;
}

bool overlaps(const DisplayInfo& a, const DisplayInfo& b) {
  const int64_t ax = a.x, ay = a.y, bx = b.x, by = b.y;
  return ax < bx + int64_t(b.width) && bx < ax + int64_t(a.width) && ay < by + int64_t(b.height) &&
         by < ay + int64_t(a.height);
}

}  // namespace

std::string encodeGammaRamps(const std::map<uint32_t, GammaRamp>& ramps) {
  std::string out;
  for (const auto& [crtc, ramp] : ramps) {
    putU32(out, crtc);
    putU32(out, uint32_t(ramp.size()));
    for (const auto* channel : {&ramp.red, &ramp.green, &ramp.blue})
      for (uint16_t v : *channel) putU16(out, v);
  }
  return out;
}

std::optional<std::map<uint32_t, GammaRamp>> decodeGammaRamps(const std::string& bytes) {
  std::map<uint32_t, GammaRamp> ramps;
  Reader in{bytes};
  while (in.ok && in.at < bytes.size()) {
    const uint32_t crtc = in.u32();
    const uint32_t size = in.u32();
    if (!in.ok || size == 0 || size > kMaxRampSize || (bytes.size() - in.at) / 6 < size)
      return std::nullopt;
    GammaRamp ramp;
    for (auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
      channel->resize(size);
      for (auto& v : *channel) v = in.u16();
    }
    ramps[crtc] = std::move(ramp);
  }
  if (!in.ok) return std::nullopt;
  return ramps;
}

std::shared_ptr<ScreenShield> ScreenShield::create(Config config) {
  return std::shared_ptr<ScreenShield>(new ScreenShield(std::move(config)));
}

ScreenShield::~ScreenShield() {
  screenWatch_.reset();
  if (check_) check_->cancel();
  undoBlackout();
  if (cursorHidden_) config_.desktop->setCursorHidden(false);
  removeWindows();
}

void ScreenShield::restoreLeftBlackout(const std::function<bool()>& desktopSafe) {
  if (!config_.state) return;
  const auto bytes = config_.state->getBytes(kSavedRampsKey);
  if (!bytes) return;
  // The panels were black over whatever the earlier run's device did: it shows once they light.
  if (desktopSafe && !desktopSafe()) {
    Log::error("shield: gamma ramps left black by an earlier run stay black: the screen could "
               "be neither locked nor put to sleep");
    return;
  }
  const auto ramps = decodeGammaRamps(*bytes);
  int restored = 0;
  if (ramps) {
    for (const auto& [crtc, ramp] : *ramps) {
      if (config_.desktop->gamma(crtc).size() != ramp.size()) continue;
      if (config_.desktop->setGamma(crtc, ramp)) ++restored;
    }
  }
  config_.state->remove(kSavedRampsKey);
  Log::warn("shield: restored " + std::to_string(restored) +
            " gamma ramps left black by an earlier run");
}

void ScreenShield::show() {
  if (active_) return;
  active_ = true;
  ++checkGeneration_;
  apply();
  if (config_.screenChanges && config_.main) {
    std::weak_ptr<ScreenShield> weak = weak_from_this();
    TaskRunner* main = config_.main;
    screenWatch_ = config_.screenChanges->watch([weak, main] {
      main->post([weak] {
        if (auto self = weak.lock()) self->screensChanged();
      });
    });
  }
  scheduleCheck();
  Log::info("screen shield on (" + std::to_string(windows_.size()) + " screens)");
}

bool ScreenShield::hide(const std::function<bool()>& stillSafe) {
  const bool checked = stillSafe && blackedOut_;
  if (checked) {
    giveRampsBack();
    if (!stillSafe()) {
      blackAgain();
      return false;
    }
  }
  ++checkGeneration_;
  if (check_) check_->cancel();
  check_.reset();
  undoBlackout(checked);
  if (cursorHidden_) setCursorHidden(false);
  covered_.reset();
  if (!active_) return true;
  active_ = false;
  screenWatch_.reset();
  removeWindows();
  Log::info("screen shield off");
  return true;
}

void ScreenShield::leaveDark() {
  ++checkGeneration_;
  if (check_) check_->cancel();
  check_.reset();
  screenWatch_.reset();
  if (cursorHidden_) setCursorHidden(false);
  // The stored ramps stay for the next start; nothing here gives them back.
  if (blackedOut_) Log::error("shield: the panels stay black until the next start");
  savedRamps_.clear();
  darkDisplays_.clear();
  darkCrtcs_.clear();
  blackedOut_ = false;
  active_ = false;
  covered_.reset();
}

void ScreenShield::refreshBlackout() {
  if (active_) apply();
}

void ScreenShield::setCursorHidden(bool hidden) {
  if (hidden == cursorHidden_) return;
  if (!config_.desktop->setCursorHidden(hidden)) {
    if (hidden) {
      Log::warn("cursor: cannot hide from background");
      return;
    }
    // Whatever the desktop did, the shield no longer holds the pointer hidden: a later hide
    // must be tried again rather than taken as done.
    Log::warn("cursor: cannot show the pointer again");
  }
  cursorHidden_ = hidden;
  Log::info(std::string("cursor hidden=") + (hidden ? "true" : "false"));
}

void ScreenShield::setCapturedDisplay(std::optional<uint32_t> display) {
  if (display == capturedDisplay_) return;
  capturedDisplay_ = display;
  lastCapturedArea_.reset();
  if (active_) apply();
}

void ScreenShield::setOnCoverageChanged(std::function<void(bool)> callback) {
  onCoverageChanged_ = std::move(callback);
}

std::vector<uint32_t> ScreenShield::windowIDs() const { return windows_; }

void ScreenShield::screensChanged() {
  if (active_) apply();
}

void ScreenShield::apply() {
  const Screens screens = config_.desktop->screens();
  std::vector<uint32_t> excluded;
  if (config_.excludedDisplays) excluded = config_.excludedDisplays();
  updateWindows(screens);
  blackOut(screens, excluded);
  updateCoverage(screens, excluded);
}

void ScreenShield::scheduleCheck() {
  if (!config_.timers || !config_.main) return;
  std::weak_ptr<ScreenShield> weak = weak_from_this();
  TaskRunner* main = config_.main;
  const uint64_t generation = checkGeneration_;
  check_ = config_.timers->after(kCheckPeriod, [weak, main, generation] {
    main->post([weak, generation] {
      auto self = weak.lock();
      if (!self || !self->active_ || self->checkGeneration_ != generation) return;
      self->apply();
      self->scheduleCheck();
    });
  });
}

void ScreenShield::removeWindows() {
  for (uint32_t window : windows_) config_.desktop->removeWindow(window);
  windows_.clear();
  windowDisplays_.clear();
  windowed_.clear();
}

// The captured display's area; where it was last seen while it is missing from the list (a
// display being reconfigured), so that no window lands on it meanwhile.
std::optional<DisplayInfo> ScreenShield::capturedArea(const Screens& screens) {
  if (!capturedDisplay_) return std::nullopt;
  std::vector<DisplayInfo> displays;
  for (const auto& s : screens) displays.push_back(s.display);
  if (auto found = findDisplay(displays, *capturedDisplay_)) lastCapturedArea_ = *found;
  return lastCapturedArea_;
}

void ScreenShield::updateWindows(const Screens& screens) {
  const auto captured = capturedArea(screens);
  std::vector<DisplayInfo> wanted;
  for (const auto& s : screens) {
    if (captured && overlaps(s.display, *captured)) continue;
    wanted.push_back(s.display);
  }
  auto showOn = [this](const DisplayInfo& display) {
    const uint32_t window = config_.desktop->showWindow(display, std::string(kLabel));
    if (window == 0) return;
    windows_.push_back(window);
    windowed_[display.id] = window;
  };
  if (!windowDisplays_.empty() && wanted == windowDisplays_) {
    // A window that could not be made is tried again at each check; the others stay.
    for (const auto& display : wanted)
      if (!windowed_.count(display.id)) showOn(display);
    return;
  }
  removeWindows();
  for (const auto& display : wanted) showOn(display);
  windowDisplays_ = std::move(wanted);
}

void ScreenShield::undoBlackout(bool rampsBack) {
  if (!blackedOut_) return;
  if (!rampsBack) giveRampsBack();
  savedRamps_.clear();
  darkDisplays_.clear();
  darkCrtcs_.clear();
  rewrittenCrtcs_.clear();
  if (config_.state) config_.state->remove(kSavedRampsKey);
  blackedOut_ = false;
  Log::info("shield blackout off");
}

void ScreenShield::giveRampsBack() {
  for (const auto& [crtc, ramp] : savedRamps_) {
    if (!config_.desktop->setGamma(crtc, ramp))
      Log::warn("shield: gamma of CRTC " + std::to_string(crtc) + " could not be restored");
  }
}

// The panels lit over a desktop that was no longer safe to show: black again, as they were.
void ScreenShield::blackAgain() {
  for (const auto& [crtc, ramp] : savedRamps_) config_.desktop->setGamma(crtc, blackRamp(ramp.size()));
  Log::error("shield: the panels lit over a desktop neither locked nor asleep; black again");
}

// Counts the displays whose every CRTC reads back black; logs only when that set changed.
void ScreenShield::blackOut(const Screens& screens, const std::vector<uint32_t>& excluded) {
  std::set<uint32_t> dark;
  for (const auto& screen : screens) {
    if (std::find(excluded.begin(), excluded.end(), screen.display.id) != excluded.end())
      continue;
    if (blackOutScreen(screen)) dark.insert(screen.display.id);
  }
  const bool changed = !blackedOut_ || dark != darkDisplays_;
  blackedOut_ = true;
  darkDisplays_ = std::move(dark);
  if (changed) Log::info("shield blackout on (" + std::to_string(darkDisplays_.size()) + " displays)");
}

bool ScreenShield::blackOutScreen(const ShieldDesktop::Screen& screen) {
  if (screen.crtcs.empty()) return false;
  bool all = true;
  for (uint32_t crtc : screen.crtcs) {
    const bool dark = blackOutCrtc(crtc);
    if (dark) {
      darkCrtcs_.insert(crtc);
    } else {
      darkCrtcs_.erase(crtc);
      all = false;
    }
  }
  return all;
}

// Keeps the CRTC's ramps before its first blackout (a CRTC already black keeps the ramps it had
// before) and stores them before turning it black; true when its ramps read back black.
bool ScreenShield::blackOutCrtc(uint32_t crtc) {
  const GammaRamp now = config_.desktop->gamma(crtc);
  if (now.size() == 0) return false;
  if (isBlack(now)) return true;
  if (!savedRamps_.count(crtc)) {
    savedRamps_.emplace(crtc, now);
    saveRamps();
  } else if (darkCrtcs_.count(crtc) && rewrittenCrtcs_.insert(crtc).second) {
    Log::warn("shield: gamma of CRTC " + std::to_string(crtc) +
              " was changed by another client; setting it black again");
  }
  if (!config_.desktop->setGamma(crtc, blackRamp(now.size()))) return false;
  return isBlack(config_.desktop->gamma(crtc));
}

void ScreenShield::saveRamps() {
  if (config_.state) config_.state->set(kSavedRampsKey, SettingsBytes{encodeGammaRamps(savedRamps_)});
}

void ScreenShield::updateCoverage(const Screens& screens, const std::vector<uint32_t>& excluded) {
  std::string visible;
  for (const auto& screen : screens) {
    const uint32_t id = screen.display.id;
    if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
    if (darkDisplays_.count(id)) continue;
    // Another window above the shield's shows whatever it shows to the room.
    if (auto w = windowed_.find(id); w != windowed_.end() && config_.desktop->windowOnTop(w->second))
      continue;
    visible += (visible.empty() ? "" : ", ") + screen.display.name;
  }
  const bool covered = visible.empty();
  if (covered_ == covered) return;
  const bool first = !covered_;
  covered_ = covered;
  if (covered && !first) {
    Log::info("shield: every display is black or covered again");
  } else if (!covered) {
    Log::warn("shield: display neither black nor covered: " + visible);
  }
  if (onCoverageChanged_) onCoverageChanged_(covered);
}

}  // namespace tavrin
