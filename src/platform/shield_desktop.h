#pragma once
// What the screen shield needs of the desktop: the displays with the CRTCs that scan them out,
// each CRTC's gamma ramps, black click-through label windows, and hiding the pointer.
// Linux backend: platform/linux/x_shield_desktop.h (RandR gamma, override-redirect windows with
// an empty XFixes input shape, XFixes HideCursor). Fake: platform/fake/fake_shield_desktop.h.
//
// Threads: one owner thread (the main queue); no call blocks for long.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/displays.h"

namespace tavrin {

// One CRTC's gamma ramps, one entry per step for each colour (all three the same length).
struct GammaRamp {
  std::vector<uint16_t> red, green, blue;
  bool operator==(const GammaRamp&) const = default;
  size_t size() const { return red.size(); }
};

class ShieldDesktop {
 public:
  struct Screen {
    DisplayInfo display;
    std::vector<uint32_t> crtcs;  // the CRTCs showing this display (empty: none known)
  };

  virtual ~ShieldDesktop() = default;
  // The displays now, in the server's order, each with its CRTCs.
  virtual std::vector<Screen> screens() = 0;
  // The CRTC's ramps; an empty ramp when it cannot be read.
  virtual GammaRamp gamma(uint32_t crtc) = 0;
  // Sets the CRTC's ramps (same length as gamma() reported); false when refused.
  virtual bool setGamma(uint32_t crtc, const GammaRamp& ramp) = 0;
  // A black, click-through window above all others covering `display`, with `label` in grey
  // centred near its bottom, kept above windows that come over it later. Returns the window's
  // number (0 when it could not be made).
  virtual uint32_t showWindow(const DisplayInfo& display, const std::string& label) = 0;
  virtual void removeWindow(uint32_t window) = 0;
  // Whether no other window lies above the shown window anywhere it covers.
  virtual bool windowOnTop(uint32_t window) = 0;
  // Whether the desktop still answers (false once the X server is gone).
  virtual bool connected() = 0;
  // Hides or shows the pointer on every screen; false when the desktop cannot.
  virtual bool setCursorHidden(bool hidden) = 0;
};

}  // namespace tavrin
