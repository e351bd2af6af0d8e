#pragma once
// The screen shield's desktop on an X server: RandR CRTC gamma ramps, override-redirect windows
// with an empty XFixes input shape (clicks pass through) and the label drawn with FreeType in a
// Japanese-capable font found by fontconfig, and XFixes HideCursor. The windows and the hidden
// pointer belong to this object's connection, so they go away with the process.
//
// Threads: one owner thread (the main queue).

#include <memory>

#include "platform/linux/x_connection.h"
#include "platform/shield_desktop.h"

namespace tavrin {

class XShieldDesktop final : public ShieldDesktop {
 public:
  // nullptr when no X server answers on `display` (nullptr: $DISPLAY).
  static std::shared_ptr<XShieldDesktop> open(const char* display = nullptr);
  ~XShieldDesktop() override;

  std::vector<Screen> screens() override;
  GammaRamp gamma(uint32_t crtc) override;
  bool setGamma(uint32_t crtc, const GammaRamp& ramp) override;
  uint32_t showWindow(const DisplayInfo& display, const std::string& label) override;
  void removeWindow(uint32_t window) override;
  bool setCursorHidden(bool hidden) override;

 private:
  explicit XShieldDesktop(std::shared_ptr<XConnection> conn) : conn_(std::move(conn)) {}
  uint32_t labelWindow(uint32_t parent, const DisplayInfo& display, const std::string& label);
  void makeClickThrough(uint32_t window);

  std::shared_ptr<XConnection> conn_;
  bool xfixes_ = false;
};

// Whether another X client holds the keyboard grab now (a screen locker does): this client's
// own grab attempt fails as already grabbed. A grab that succeeds is released at once. Opens its
// own connection; any thread.
bool xKeyboardGrabbedByOtherClient(const char* display = nullptr);

}  // namespace tavrin
