#pragma once
// ScreenGrabber on an X server: MIT-SHM grabs of the root window into a private SysV segment
// (mode 0600, removed as soon as the server has attached it), DAMAGE for changed pixels,
// XFixes for the cursor image and cursor-change notices and XInput 2 raw motion for the pointer
// (X reports no damage for the pointer, and a window below the pointer keeps its motion events).
// Displays come from the shared RandR display list. After watch() a thread of the grabber's own
// ("capture.notice") reads every event of the connection; the destructor ends it.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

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
  void watch(std::function<void(const ScreenEvents&)> onNotice) override;
  std::optional<std::pair<int32_t, int32_t>> pointer() override;
  std::optional<ScreenCursor> cursor() override;
  std::optional<BgrxView> grab() override;
  bool connectionLost() override;
  std::vector<ScreenWindow> windows() override;

 private:
  explicit XScreenGrabber(std::shared_ptr<XConnection> conn);
  bool initExtensions();
  void selectRawMotion();
  void releaseSegment();
  // Adds what one event reports to `events`; true for a damage notice (which needs a re-arm).
  bool absorb(const xcb_generic_event_t* event, ScreenEvents& events);
  void rearmDamage();
  void runWatcher(const std::function<void(const ScreenEvents&)>& onNotice);

  std::shared_ptr<XConnection> conn_;
  uint8_t damageEventBase_ = 0;
  uint8_t xfixesEventBase_ = 0;
  uint8_t xinputOpcode_ = 0;  // 0: no raw motion (no XInput 2)
  uint32_t damage_ = 0;

  std::mutex eventsMutex_;  // guards the two below (the watcher writes, the owner reads)
  ScreenRect area_;
  ScreenEvents pending_;  // reported by the watcher, not yet taken by pollEvents()
  std::thread watcher_;
  std::atomic<bool> stopping_{false};
  uint32_t wakeWindow_ = 0;  // unmapped; a message to it ends the watcher's wait
  uint32_t shmSeg_ = 0;
  int shmId_ = -1;
  uint8_t* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
};

}  // namespace tavrin
