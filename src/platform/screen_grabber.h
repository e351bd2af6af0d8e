#pragma once
// The display server seam of screen capture: one connection that lists the displays, grabs a
// rectangle of the screen as 32-bit BGRX, reports changes (damage, cursor shape, pointer motion)
// and the pointer. The Linux backend is XScreenGrabber (xcb-shm, DAMAGE, XFixes, XInput 2);
// tests use FakeScreenGrabber.
//
// A grabber is used by one thread at a time (its owner serialises calls); the only call back is
// the notice handler given to watch().

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/displays.h"

namespace tavrin {

// A rectangle in root-window pixels.
struct ScreenRect {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The pixels of the last grab: 4 bytes per pixel, B, G, R, unused. Writable by the owner (to
// draw the cursor) and valid until the next grab or setArea.
struct BgrxView {
  uint8_t* pixels = nullptr;
  int width = 0, height = 0, stride = 0;
};

// The current cursor: its image's top-left corner in root pixels, premultiplied ARGB pixels.
struct ScreenCursor {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  std::vector<uint32_t> argb;
  uint32_t serial = 0;
};

struct ScreenEvents {
  bool damaged = false;         // pixels changed inside the area
  bool cursorChanged = false;   // the cursor's shape changed
  bool pointerMoved = false;    // the pointer moved, anywhere on the screen
  bool connectionLost = false;  // in a notice only: the connection ended (connectionLost() says so)
  bool any() const { return damaged || cursorChanged || pointerMoved || connectionLost; }
};

// A window as the capture's content filter sees it.
struct ScreenWindow {
  uint32_t id = 0;
  int32_t pid = -1;  // owning process (_NET_WM_PID), -1 when unknown
  bool viewable = false;
  int stackIndex = 0;  // position among its siblings, bottom first
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  virtual std::vector<DisplayInfo> displays() = 0;
  // The rectangle later grabs take and in which damage counts. False when it cannot be set up.
  virtual bool setArea(ScreenRect area) = 0;
  // Drains what the server reported since the last call; never blocks.
  virtual ScreenEvents pollEvents() = 0;
  // From now on calls `onNotice` as soon as the server reports something that pollEvents() will
  // return (what arrived, at least one flag set), and once when the connection ends. Several
  // reports may come as one notice, and a notice may come for a report that pollEvents() has
  // already returned. The handler runs on a thread of the grabber's own (or the thread that
  // changed a fake screen), must not call the grabber and must not wait for its owner's calls
  // to return; none runs once the grabber is destroyed. Call once, before the first pollEvents().
  virtual void watch(std::function<void(const ScreenEvents&)> onNotice) = 0;
  // The pointer in root pixels; nullopt when it cannot be read.
  virtual std::optional<std::pair<int32_t, int32_t>> pointer() = 0;
  virtual std::optional<ScreenCursor> cursor() = 0;
  // Grabs the area; nullopt when the grab failed.
  virtual std::optional<BgrxView> grab() = 0;
  // The connection to the display server is gone for good.
  virtual bool connectionLost() = 0;
  // Top-level windows and their direct children, in stacking order.
  virtual std::vector<ScreenWindow> windows() = 0;
};

}  // namespace tavrin
