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

// What a panel whose ramps were lost gets: every channel from 0 to full.
GammaRamp linearRamp(size_t size) {
  GammaRamp ramp;
  for (size_t i = 0; i < size; ++i) {
    const auto v = uint16_t(size == 1 ? 65535 : uint64_t(i) * 65535 / (size - 1));
    ramp.red.push_back(v);
    ramp.green.push_back(v);
    ramp.blue.push_back(v);
  }
  return ramp;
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

// Each panel that reads back black (of the record's CRTCs and the displays'), with the ramps it
// gets back: the record's where it holds ramps that fit and are not black, else a linear ramp.
std::map<uint32_t, GammaRamp> rampsForBlackPanels(
    ShieldDesktop& desktop, const std::optional<std::map<uint32_t, GammaRamp>>& stored,
    int& linear) {
  std::set<uint32_t> crtcs;
  if (stored)
    for (const auto& [crtc, ramp] : *stored) crtcs.insert(crtc);
  for (const auto& screen : desktop.screens())
    crtcs.insert(screen.crtcs.begin(), screen.crtcs.end());
  std::map<uint32_t, GammaRamp> ramps;
  for (uint32_t crtc : crtcs) {
    const GammaRamp now = desktop.gamma(crtc);
    if (!isBlack(now)) continue;
    const GammaRamp* kept = nullptr;
    if (stored)
      if (auto it = stored->find(crtc); it != stored->end()) kept = &it->second;
    if (kept && kept->size() == now.size() && !isBlack(*kept)) {
      ramps.emplace(crtc, *kept);
    } else {
      ramps.emplace(crtc, linearRamp(now.size()));
      ++linear;
    }
  }
  return ramps;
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
  const bool recorded = config_.state->contains(kSavedRampsKey);
  if (!recorded && !config_.state->damaged()) return;
  std::optional<std::map<uint32_t, GammaRamp>> stored;
  if (const auto bytes = config_.state->getBytes(kSavedRampsKey)) stored = decodeGammaRamps(*bytes);
  if (recorded && !stored) Log::warn("shield: the record of an earlier run is damaged");

  int linear = 0;
  const auto giveBack = rampsForBlackPanels(*config_.desktop, stored, linear);
  if (giveBack.empty()) {
    if (recorded) {
      config_.state->remove(kSavedRampsKey);
      Log::warn("shield: record of an earlier run dropped: no panel it covers is black");
    }
    return;
  }
  // From here on the record holds exactly what each black panel gets back.
  if (stored != giveBack)
    config_.state->set(kSavedRampsKey, SettingsBytes{encodeGammaRamps(giveBack)});
  const std::string panels =
      std::to_string(giveBack.size()) + " panels left black by an earlier run";
  const std::string linearNote =
      linear ? " (" + std::to_string(linear) + " with a linear ramp: no valid record for them)"
             : "";
  // The panels were black over whatever the earlier run's device did: it shows once they light.
  if (desktopSafe && !desktopSafe()) {
    Log::error("shield: " + panels + " stay black" + linearNote +
               ": the screen could be neither locked nor put to sleep");
    return;
  }
  std::map<uint32_t, GammaRamp> stillBlack;
  for (const auto& [crtc, ramp] : giveBack) {
    if (!config_.desktop->setGamma(crtc, ramp) || isBlack(config_.desktop->gamma(crtc)))
      stillBlack.emplace(crtc, ramp);
  }
  if (stillBlack.empty()) {
    config_.state->remove(kSavedRampsKey);
    Log::warn("shield: lit " + panels + linearNote);
  } else {
    if (stillBlack != giveBack)
      config_.state->set(kSavedRampsKey, SettingsBytes{encodeGammaRamps(stillBlack)});
    Log::error("shield: of " + panels + ", " + std::to_string(stillBlack.size()) +
               " could not be lit; their record stays");
  }
}

void ScreenShield::show() {
  if (active_) return;
  active_ = true;
  ++checkGeneration_;
  loadRecord();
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
  // The record keeps what a panel still black (or that cannot be read) needs to be lit.
  std::erase_if(record_, [this](const auto& entry) {
    const GammaRamp now = config_.desktop->gamma(entry.first);
    return now.size() != 0 && !isBlack(now);
  });
  saveRecord();
  if (!record_.empty())
    Log::warn("shield: record kept: " + std::to_string(record_.size()) +
              " panels it covers are still black (or cannot be read)");
  savedRamps_.clear();
  darkDisplays_.clear();
  darkCrtcs_.clear();
  rewrittenCrtcs_.clear();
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

// Keeps the CRTC's ramps before its first blackout (a CRTC already black keeps the ramps the
// record holds for it, if any) and records them before turning it black; true when its ramps
// read back black.
bool ScreenShield::blackOutCrtc(uint32_t crtc) {
  const GammaRamp now = config_.desktop->gamma(crtc);
  if (now.size() == 0) return false;
  if (isBlack(now)) {
    const auto kept = record_.find(crtc);
    if (!savedRamps_.count(crtc) && kept != record_.end() && kept->second.size() == now.size())
      savedRamps_.emplace(crtc, kept->second);
    return true;
  }
  if (!savedRamps_.count(crtc)) {
    savedRamps_.emplace(crtc, now);
    record_[crtc] = now;
    saveRecord();
  } else if (darkCrtcs_.count(crtc) && rewrittenCrtcs_.insert(crtc).second) {
    Log::warn("shield: gamma of CRTC " + std::to_string(crtc) +
              " was changed by another client; setting it black again");
  }
  if (!config_.desktop->setGamma(crtc, blackRamp(now.size()))) return false;
  return isBlack(config_.desktop->gamma(crtc));
}

// What the store holds; a shield without a store keeps its record in memory.
void ScreenShield::loadRecord() {
  if (!config_.state) return;
  const auto bytes = config_.state->getBytes(kSavedRampsKey);
  auto ramps = bytes ? decodeGammaRamps(*bytes) : std::nullopt;
  record_ = ramps ? std::move(*ramps) : std::map<uint32_t, GammaRamp>{};
}

void ScreenShield::saveRecord() {
  if (!config_.state) return;
  if (!record_.empty())
    config_.state->set(kSavedRampsKey, SettingsBytes{encodeGammaRamps(record_)});
  else if (config_.state->contains(kSavedRampsKey))
    config_.state->remove(kSavedRampsKey);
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
