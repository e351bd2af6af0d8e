#pragma once
// The screen shield's desktop on an X server: RandR CRTC gamma ramps, override-redirect windows
// with an empty XFixes input shape (clicks pass through), kept above the others by XKeepOnTop, and the label drawn with FreeType in a
// Japanese-capable font found by fontconfig, and XFixes HideCursor. The windows and the hidden
// pointer belong to this object's connection, so they go away with the process.
//
// Threads: one owner thread (the main queue).

#include <memory>
#include <set>
#include <string>

#include "platform/linux/x_connection.h"
#include "platform/linux/x_keep_on_top.h"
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
  bool windowOnTop(uint32_t window) override;
  bool connected() override;
  bool setCursorHidden(bool hidden) override;

 private:
  XShieldDesktop(std::shared_ptr<XConnection> conn, std::string display)
      : conn_(std::move(conn)), display_(std::move(display)) {}
  uint32_t labelWindow(uint32_t parent, const DisplayInfo& display, const std::string& label);
  void makeClickThrough(uint32_t window);

  std::shared_ptr<XConnection> conn_;
  std::string display_;  // empty: $DISPLAY
  bool xfixes_ = false;
  std::set<xcb_window_t> windows_;
  std::unique_ptr<XKeepOnTop> keeper_;  // made with the first window
};

// Whether another X client holds the keyboard grab now (a screen locker does): this client's
// own grab attempt fails as already grabbed. A grab that succeeds is released at once. Opens its
// own connection; any thread.
bool xKeyboardGrabbedByOtherClient(const char* display = nullptr);

}  // namespace tavrin
