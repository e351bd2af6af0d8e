#pragma once
// What the tests' own X clients that read typing share: a window covering the whole screen,
// stacked over everything (override-redirect), and the server's keymap followed as toolkits do
// (re-read on every XKB keymap notification, since typing borrows keycodes and gives them new
// symbols) to turn key presses into text.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

#include "platform/linux/x_connection.h"

struct xkb_context;
struct xkb_keymap;

namespace tavrin::test {

// Creates (unmapped) an override-redirect window over the whole screen that receives
// `eventMask`; with `black` its background is black, otherwise it shows what is beneath.
xcb_window_t createCoveringWindow(XConnection& conn, uint32_t eventMask, bool black);

class XKeymapFollower {
 public:
  // Asks `conn` for the XKB notifications of keymap changes and reads the current keymap.
  explicit XKeymapFollower(XConnection& conn);
  ~XKeymapFollower();
  XKeymapFollower(const XKeymapFollower&) = delete;
  XKeymapFollower& operator=(const XKeymapFollower&) = delete;

  // True when `type` (an event's response type without the sent bit) is an XKB notification;
  // the keymap has then been read again.
  bool follow(uint8_t type);
  // The text a key press produces with the current keymap; empty when none.
  std::string text(const xcb_key_press_event_t& press) const;

 private:
  void reload();

  XConnection& conn_;
  uint8_t xkbEvent_ = 0;
  int32_t deviceId_ = -1;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

}  // namespace tavrin::test
