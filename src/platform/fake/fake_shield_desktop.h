#pragma once
// A desktop for the screen shield's tests: displays with CRTCs whose gamma ramps it keeps, the
// windows it was asked to show (or refused) and those another window lies above (`buried`), the
// pointer's hidden state, and whether the desktop still answers (`answers`). Not thread-safe: use it on the
// queue the shield runs on.

#include <map>
#include <set>

#include "platform/shield_desktop.h"

namespace tavrin {

class FakeShieldDesktop final : public ShieldDesktop {
 public:
  struct Window {
    DisplayInfo display;
    std::string label;
  };

  // Adds a display shown by one CRTC (id = display id + 100) with a rising ramp of `size` steps.
  void addDisplay(uint32_t id, int32_t x, uint32_t width, size_t size = 256) {
    DisplayInfo d;
    d.id = id;
    d.name = "OUT-" + std::to_string(id);
    d.x = x;
    d.width = width;
    d.height = 1080;
    d.primary = screenList.empty();
    const uint32_t crtc = id + 100;
    screenList.push_back(Screen{d, {crtc}});
    GammaRamp ramp;
    for (size_t i = 0; i < size; ++i) {
      ramp.red.push_back(uint16_t(i * 256));
      ramp.green.push_back(uint16_t(i * 256 + 1));
      ramp.blue.push_back(uint16_t(i * 256 + 2));
    }
    ramps[crtc] = ramp;
  }

  std::vector<Screen> screens() override { return screenList; }
  GammaRamp gamma(uint32_t crtc) override {
    auto it = ramps.find(crtc);
    return it == ramps.end() ? GammaRamp{} : it->second;
  }
  bool setGamma(uint32_t crtc, const GammaRamp& ramp) override {
    if (refusedCrtcs.count(crtc) || !ramps.count(crtc)) return false;
    if (!ignoredCrtcs.count(crtc)) ramps[crtc] = ramp;
    ++gammaSets;
    return true;
  }
  uint32_t showWindow(const DisplayInfo& display, const std::string& label) override {
    if (refusedWindows.count(display.id)) return 0;
    const uint32_t id = nextWindow++;
    windows[id] = Window{display, label};
    return id;
  }
  void removeWindow(uint32_t window) override {
    windows.erase(window);
    ++windowsRemoved;
  }
  bool windowOnTop(uint32_t window) override {
    return windows.count(window) && !buried.count(window);
  }
  bool connected() override { return answers; }
  bool setCursorHidden(bool hidden) override {
    if (!cursorCanHide) return false;
    cursorHidden = hidden;
    ++cursorCalls;
    return true;
  }

  bool isBlack(uint32_t crtc) const {
    const auto& r = ramps.at(crtc);
    for (size_t i = 0; i < r.size(); ++i)
      if (r.red[i] || r.green[i] || r.blue[i]) return false;
    return r.size() > 0;
  }
  std::vector<uint32_t> windowDisplays() const {
    std::vector<uint32_t> ids;
    for (const auto& [id, w] : windows) ids.push_back(w.display.id);
    return ids;
  }

  std::vector<Screen> screenList;
  std::map<uint32_t, GammaRamp> ramps;
  std::set<uint32_t> refusedCrtcs;  // setGamma fails
  std::set<uint32_t> ignoredCrtcs;  // setGamma reports success but changes nothing
  std::set<uint32_t> refusedWindows;  // display ids showWindow fails on
  std::map<uint32_t, Window> windows;
  std::set<uint32_t> buried;  // windows another window lies above
  bool answers = true;
  uint32_t nextWindow = 1;
  int windowsRemoved = 0;
  int gammaSets = 0;
  bool cursorCanHide = true;
  bool cursorHidden = false;
  int cursorCalls = 0;
};

}  // namespace tavrin
