#pragma once
// What the tests' own X clients that read typing share: a window covering the whole screen,
// stacked over everything (override-redirect), and the server's keymap followed as toolkits do
// (after the core keyboard's XKB notification, re-read at the next key press, since typing
// borrows keycodes and gives them new symbols) to turn key presses into text.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/x_connection.h"

struct xkb_context;
struct xcb_xkb_map_notify_event_t;
struct xkb_keymap;

namespace tavrin::test {

// Creates (unmapped) an override-redirect window over the whole screen that receives
// `eventMask`; with `black` its background is black, otherwise it shows what is beneath.
xcb_window_t createCoveringWindow(XConnection& conn, uint32_t eventMask, bool black);

// Reads the events `conn` receives until `stop` is set, on the calling thread (the client's own
// reader thread), handing each to `handle`, which must not keep it; looks at `stop` at least
// every 20 ms.
void readEventsUntil(XConnection& conn, const std::atomic<bool>& stop,
                     const std::function<void(xcb_generic_event_t*)>& handle);

// The keysyms of every keycode, as another X client reads the core keymap now; empty without
// an X server.
std::map<uint8_t, std::vector<xcb_keysym_t>> readKeymap();

class XKeymapFollower {
 public:
  // Asks `conn` for the XKB notifications of keymap changes and reads the current keymap.
  explicit XKeymapFollower(XConnection& conn);
  ~XKeymapFollower();
  XKeymapFollower(const XKeymapFollower&) = delete;
  XKeymapFollower& operator=(const XKeymapFollower&) = delete;

  // True when `event` is an XKB notification (the caller has nothing more to do with it); one
  // about the core keyboard makes the next text() read the keymap again.
  bool follow(const xcb_generic_event_t* event);
  // The core keyboard's XKB notification `event` is, or nullptr. Every XKB event starts like a
  // map notification, so its fields up to the device are valid for any kind.
  const xcb_xkb_map_notify_event_t* coreNotice(const xcb_generic_event_t* event) const;
  // The text a key press produces with the current keymap; empty when none.
  std::string text(const xcb_key_press_event_t& press);

 private:
  void reload();

  XConnection& conn_;
  uint8_t xkbEvent_ = 0;
  bool stale_ = false;
  int32_t deviceId_ = -1;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

}  // namespace tavrin::test
