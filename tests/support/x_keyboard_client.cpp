/*
 * Drains X events, creates a screen-sized window, reads the core keymap and turns key presses into
 * text through xkbcommon. An XKeymapFollower works on the caller's connection: events go through
 * follow(), which only marks the keymap stale, and text() reloads it before translating the next
 * press. Requests are queued in xcb's buffer, so the window helper neither maps nor flushes.
 */
#include "support/x_keyboard_client.h"

#include <poll.h>
#include <xkbcommon/xkbcommon-x11.h>
// The xcb header names a struct field with this C++ keyword, so the word is renamed just while it
// is included.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

namespace tavrin::test {

void readEventsUntil(XConnection& conn, const std::atomic<bool>& stop,
                     const std::function<void(xcb_generic_event_t*)>& handle) {
  while (!stop) {
    pollfd fd{xcb_get_file_descriptor(conn.get()), POLLIN, 0};
    // The timeout bounds how long a set `stop` goes unnoticed. The result is ignored because the
    // loop below also takes events xcb had already queued.
    poll(&fd, 1, 20);
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
      handle(e);
      std::free(e);
    }
  }
}

xcb_window_t createCoveringWindow(XConnection& conn, uint32_t eventMask, bool black) {
  xcb_screen_t* screen = conn.screen();
  const xcb_window_t window = xcb_generate_id(conn.get());
  // Values in the order of their mask bits: background pixel, override-redirect, event mask.
  const uint32_t values[] = {screen->black_pixel, 1, eventMask};
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  // xcb reads one value per set mask bit, so without the pixel bit the list must start one entry
  // later, at override-redirect.
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    black ? mask : mask & ~XCB_CW_BACK_PIXEL, black ? values : values + 1);
  return window;
}

std::map<uint8_t, std::vector<xcb_keysym_t>> readKeymap() {
  auto conn = XConnection::open();
  std::map<uint8_t, std::vector<xcb_keysym_t>> keymap;
  if (!conn) return keymap;
  const xcb_setup_t* setup = xcb_get_setup(conn->get());
  const uint8_t first = setup->min_keycode;
  // Keycodes 8 to 255 give 248, which still fits in a byte.
  const uint8_t count = uint8_t(setup->max_keycode - first + 1);
  auto reply = xreply(xcb_get_keyboard_mapping_reply(
      conn->get(), xcb_get_keyboard_mapping(conn->get(), first, count), nullptr));
  if (!reply) return keymap;
  const int perKeycode = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  // The reply is one flat array with a fixed stride: at 7 keysyms per keycode, i = 2 takes entries
  // 14 to 20.
  for (int i = 0; i < count; ++i)
    keymap[uint8_t(first + i)].assign(syms + i * perKeycode, syms + (i + 1) * perKeycode);
  return keymap;
}

XKeymapFollower::XKeymapFollower(XConnection& conn) : conn_(conn) {
  // Fills xkbEvent_, the event base that coreNotice() and follow() compare with.
  xkb_x11_setup_xkb_extension(conn_.get(), 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                              &xkbEvent_, nullptr);
  deviceId_ = xkb_x11_get_core_keyboard_device_id(conn_.get());
  context_ = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  reload();
  const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  xcb_xkb_select_events(conn_.get(), xcb_xkb_device_spec_t(deviceId_), events, 0, events, 0xFF, 0xFF, nullptr);
}

XKeymapFollower::~XKeymapFollower() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

void XKeymapFollower::reload() {
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = xkb_x11_keymap_new_from_device(context_, conn_.get(), deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

const xcb_xkb_map_notify_event_t* XKeymapFollower::coreNotice(const xcb_generic_event_t* event) const {
  // The top bit only marks events sent by another client, so it is masked off.
  if ((event->response_type & 0x7F) != xkbEvent_) return nullptr;
  auto* notice = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(event);
  return notice->deviceID == deviceId_ ? notice : nullptr;
}

bool XKeymapFollower::follow(const xcb_generic_event_t* event) {
  if ((event->response_type & 0x7F) != xkbEvent_) return false;
  if (coreNotice(event)) stale_ = true;
  return true;
}

std::string XKeymapFollower::text(const xcb_key_press_event_t& press) {
  if (stale_) reload();
  stale_ = false;
  if (!keymap_) return {};
  // A fresh state per press carries nothing over from earlier ones; a press state of 0x2001 gives
  // Shift and group 1.
  xkb_state* state = xkb_state_new(keymap_);
  // The core state's modifiers, and its group in bits 13 and 14.
  xkb_state_update_mask(state, press.state & 0xFF, 0, 0, 0, 0, (press.state >> 13) & 3);
  char buffer[64];
  const int n = xkb_state_key_get_utf8(state, press.detail, buffer, sizeof buffer);
  xkb_state_unref(state);
  // The length excludes the terminator, so 64 or more means the text was cut; it is dropped whole.
  if (n <= 0 || size_t(n) >= sizeof buffer) return {};
  return std::string(buffer, size_t(n));
}

}  // namespace tavrin::test
