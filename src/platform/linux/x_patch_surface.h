#pragma once
// The measurement patch's surface on the X server: an override-redirect window (no window
// manager frame, stacked above the others when raised) with an empty XFixes input shape, so
// clicks reach the windows below it, painted with a plain background colour. A root-window
// grab captures it, which is what the device times. While it is shown, XKeepOnTop raises the
// square again whenever another window comes above it. Its own X connection; one thread only.

#include <memory>
#include <string>

#include "platform/linux/x_connection.h"
#include "platform/linux/x_keep_on_top.h"
#include "platform/patch_surface.h"

namespace tavrin {

class XPatchSurface final : public PatchSurface {
 public:
  // nullptr when no X server with XFixes answers.
  static std::shared_ptr<XPatchSurface> open(const char* display = nullptr);
  ~XPatchSurface() override;

  std::vector<DisplayInfo> displays() override;
  std::optional<RootRect> workArea() override;
  void place(int32_t x, int32_t y, int32_t side) override;
  void paint(uint8_t grey) override;
  void hide() override;

  // The window, 0 before the first place() (for tests).
  xcb_window_t window() const { return window_; }

 private:
  XPatchSurface(std::shared_ptr<XConnection> conn, std::string display);
  void create(int32_t x, int32_t y, int32_t side);
  uint32_t pixelOf(uint8_t grey) const;
  // Waits until the server has handled every request sent so far.
  void sync();

  std::shared_ptr<XConnection> conn_;
  std::string display_;  // empty: $DISPLAY
  xcb_window_t window_ = 0;
  std::unique_ptr<XKeepOnTop> keeper_;  // while shown
};

}  // namespace tavrin
