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
  if (blackedOut_) setBlackout(false);
  if (cursorHidden_) config_.desktop->setCursorHidden(false);
  removeWindows();
}

void ScreenShield::restoreLeftBlackout() {
  if (!config_.state) return;
  const auto bytes = config_.state->getBytes(kSavedRampsKey);
  if (!bytes) return;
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
  rebuildWindows();
  setBlackout(true);
  if (config_.screenChanges && config_.main) {
    std::weak_ptr<ScreenShield> weak = weak_from_this();
    TaskRunner* main = config_.main;
    screenWatch_ = config_.screenChanges->watch([weak, main] {
      main->post([weak] {
        if (auto self = weak.lock()) self->screensChanged();
      });
    });
  }
  Log::info("screen shield on (" + std::to_string(windows_.size()) + " screens)");
}

void ScreenShield::hide() {
  if (blackedOut_) setBlackout(false);
  if (cursorHidden_) {
    config_.desktop->setCursorHidden(false);
    cursorHidden_ = false;
    Log::info("cursor hidden=false");
  }
  if (!active_) return;
  active_ = false;
  screenWatch_.reset();
  removeWindows();
  Log::info("screen shield off");
}

void ScreenShield::refreshBlackout() {
  if (active_) setBlackout(true);
}

void ScreenShield::setCursorHidden(bool hidden) {
  if (hidden == cursorHidden_) return;
  if (!config_.desktop->setCursorHidden(hidden)) {
    if (hidden) Log::warn("cursor: cannot hide from background");
    return;
  }
  cursorHidden_ = hidden;
  Log::info(std::string("cursor hidden=") + (hidden ? "true" : "false"));
}

void ScreenShield::setCapturedDisplay(std::optional<uint32_t> display) {
  if (display == capturedDisplay_) return;
  capturedDisplay_ = display;
  if (active_) rebuildWindows();
}

std::vector<uint32_t> ScreenShield::windowIDs() const { return windows_; }

void ScreenShield::screensChanged() {
  if (!active_) return;
  rebuildWindows();
  setBlackout(true);
}

void ScreenShield::removeWindows() {
  for (uint32_t window : windows_) config_.desktop->removeWindow(window);
  windows_.clear();
}

void ScreenShield::rebuildWindows() {
  removeWindows();
  const auto screens = config_.desktop->screens();
  std::vector<DisplayInfo> displays;
  for (const auto& s : screens) displays.push_back(s.display);
  std::optional<uint32_t> captured;
  if (capturedDisplay_) {
    if (auto found = findDisplay(displays, *capturedDisplay_)) captured = found->id;
  }
  for (const auto& display : displays) {
    if (captured && display.id == *captured) continue;
    const uint32_t window = config_.desktop->showWindow(display, std::string(kLabel));
    if (window != 0) windows_.push_back(window);
  }
}

void ScreenShield::setBlackout(bool on) {
  if (on) {
    std::vector<uint32_t> excluded;
    if (config_.excludedDisplays) excluded = config_.excludedDisplays();
    int count = 0;
    for (const auto& screen : config_.desktop->screens()) {
      if (std::find(excluded.begin(), excluded.end(), screen.display.id) != excluded.end())
        continue;
      if (blackOutScreen(screen)) ++count;
    }
    blackedOut_ = true;
    Log::info("shield blackout on (" + std::to_string(count) + " displays)");
    return;
  }
  if (!blackedOut_) return;
  for (const auto& [crtc, ramp] : savedRamps_) {
    if (!config_.desktop->setGamma(crtc, ramp))
      Log::warn("shield: gamma of CRTC " + std::to_string(crtc) + " could not be restored");
  }
  savedRamps_.clear();
  if (config_.state) config_.state->remove(kSavedRampsKey);
  blackedOut_ = false;
  Log::info("shield blackout off");
}

// Keeps each CRTC's ramps before its first blackout (a CRTC already black keeps the ramps it
// had before), stores them, and only then turns the CRTC black.
bool ScreenShield::blackOutScreen(const ShieldDesktop::Screen& screen) {
  if (screen.crtcs.empty()) return false;
  bool all = true;
  for (uint32_t crtc : screen.crtcs) {
    auto saved = savedRamps_.find(crtc);
    if (saved == savedRamps_.end()) {
      GammaRamp ramp = config_.desktop->gamma(crtc);
      if (ramp.size() == 0) {
        all = false;
        continue;
      }
      saved = savedRamps_.emplace(crtc, std::move(ramp)).first;
      saveRamps();
    }
    if (!config_.desktop->setGamma(crtc, blackRamp(saved->second.size()))) all = false;
  }
  return all;
}

void ScreenShield::saveRamps() {
  if (config_.state) config_.state->set(kSavedRampsKey, SettingsBytes{encodeGammaRamps(savedRamps_)});
}

}  // namespace tavrin
