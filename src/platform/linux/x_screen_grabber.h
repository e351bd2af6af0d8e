#pragma once
// ScreenGrabber on an X server: MIT-SHM grabs of the root window into a private SysV segment
// (mode 0600, removed as soon as the server has attached it), DAMAGE for changed pixels and
// XFixes for the cursor image and cursor-change notices. Displays come from the shared
// RandR display list.

#include <memory>

#include "platform/linux/x_connection.h"
#include "platform/screen_grabber.h"

namespace tavrin {

class XScreenGrabber final : public ScreenGrabber {
 public:
  // Connects to `display` (nullptr: $DISPLAY). nullptr when no server answers or it lacks
  // MIT-SHM, DAMAGE or XFixes.
  static std::unique_ptr<XScreenGrabber> open(const char* display = nullptr);
  ~XScreenGrabber() override;

  std::vector<DisplayInfo> displays() override;
  bool setArea(ScreenRect area) override;
  ScreenEvents pollEvents() override;
  std::optional<std::pair<int32_t, int32_t>> pointer() override;
  std::optional<ScreenCursor> cursor() override;
  std::optional<BgrxView> grab() override;
  bool connectionLost() override;
  std::vector<ScreenWindow> windows() override;

 private:
  explicit XScreenGrabber(std::shared_ptr<XConnection> conn);
  bool initExtensions();
  void releaseSegment();

  std::shared_ptr<XConnection> conn_;
  uint8_t damageEventBase_ = 0;
  uint8_t xfixesEventBase_ = 0;
  uint32_t damage_ = 0;
  ScreenRect area_;
  uint32_t shmSeg_ = 0;
  int shmId_ = -1;
  uint8_t* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
};

}  // namespace tavrin
