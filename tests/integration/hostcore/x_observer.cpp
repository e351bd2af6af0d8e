#include "x_observer.h"

#include <poll.h>
#include <xkbcommon/xkbcommon-x11.h>
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include "hostcore/utf8.h"

namespace tavrin::test {

XObserver::XObserver() : conn_(XConnection::open()) {
  if (!conn_) return;
  xkb_x11_setup_xkb_extension(conn_->get(), 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                              nullptr, &xkbEvent_, nullptr);
  deviceId_ = xkb_x11_get_core_keyboard_device_id(conn_->get());
  context_ = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  reloadKeymap();
  const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  xcb_xkb_select_events(conn_->get(), xcb_xkb_device_spec_t(deviceId_), events, 0, events, 0xFF,
                        0xFF, nullptr);

  xcb_screen_t* screen = conn_->screen();
  window_ = xcb_generate_id(conn_->get());
  const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                    XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                    screen->width_in_pixels, screen->height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_->get(), window_);
  xcb_set_input_focus(conn_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  xreply(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
  thread_ = std::thread([this] { run(); });
}

XObserver::~XObserver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

void XObserver::reloadKeymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = xkb_x11_keymap_new_from_device(context_, conn_->get(), deviceId_,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS);
}

void XObserver::run() {
  while (!stop_) {
    pollfd fd{xcb_get_file_descriptor(conn_->get()), POLLIN, 0};
    poll(&fd, 1, 20);
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      const uint8_t type = e->response_type & 0x7F;
      ObservedEvent o;
      o.type = type;
      bool keep = true;
      if (type == xkbEvent_) {
        keep = false;
        // Each device's keymap reports its changes; the core keyboard's are the ones that count.
        auto* m = reinterpret_cast<xcb_xkb_map_notify_event_t*>(e);
        if (m->deviceID == deviceId_) {
          keymapStale_ = true;
          if (m->xkbType == XCB_XKB_MAP_NOTIFY && m->nKeySyms > 0) {
            std::lock_guard lock(mutex_);
            keymapChanges_.push_back({m->time, m->firstKeySym, m->nKeySyms, events_.size()});
          }
        }
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        o.detail = k->detail, o.state = k->state, o.rootX = k->root_x, o.rootY = k->root_y, o.time = k->time;
        if (type == XCB_KEY_PRESS && keymapStale_) {
          reloadKeymap();
          keymapStale_ = false;
        }
        if (type == XCB_KEY_PRESS && keymap_) {
          xkb_state* state = xkb_state_new(keymap_);
          xkb_state_update_mask(state, k->state & 0xFF, 0, 0, 0, 0, (k->state >> 13) & 3);
          char buffer[64];
          const int n = xkb_state_key_get_utf8(state, k->detail, buffer, sizeof buffer);
          if (n > 0 && size_t(n) < sizeof buffer) o.text.assign(buffer, size_t(n));
          xkb_state_unref(state);
        }
      } else if (type == XCB_CLIENT_MESSAGE) {
        keep = false;
        std::lock_guard lock(mutex_);
        lastMarker_ = reinterpret_cast<xcb_client_message_event_t*>(e)->data.data32[0];
        markerSeen_.notify_all();
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        o.detail = b->detail, o.state = b->state, o.rootX = b->root_x, o.rootY = b->root_y;
      } else if (type == XCB_MOTION_NOTIFY) {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        o.state = m->state, o.rootX = m->root_x, o.rootY = m->root_y;
      } else {
        keep = false;
      }
      std::free(e);
      if (keep) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(o));
      }
    }
  }
}

std::vector<ObservedEvent> XObserver::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void XObserver::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  keymapChanges_.clear();
}

bool XObserver::catchUp() {
  std::unique_lock lock(mutex_);
  const uint32_t marker = ++markersSent_;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window_;
  message.type = XCB_ATOM_INTEGER;
  message.data.data32[0] = marker;
  // No event mask: delivered to the window's creator, this observer.
  xcb_send_event(conn_->get(), 0, window_, 0, reinterpret_cast<const char*>(&message));
  xcb_flush(conn_->get());
  return markerSeen_.wait_for(lock, std::chrono::seconds(30), [&] { return lastMarker_ >= marker; });
}

std::vector<KeymapChange> XObserver::keymapChanges() {
  std::lock_guard lock(mutex_);
  return keymapChanges_;
}

std::string mixedText(size_t characters) {
  const std::vector<std::string> pieces = {
      "Hello, World! ", "caf\xC3\xA9 ", "na\xC3\xAFve ", "\xC3\x85ngstr\xC3\xB6m ",
      "\xE3\x81\x82\xE3\x82\x8A\xE3\x81\x8C\xE3\x81\xA8\xE3\x81\x86 ",  // ありがとう
      "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A ",              // カタカナ
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ", "x=(a+b)*2; ", "\xE2\x82\xAC" "5 ", "~`|{}[]<>?"};
  std::u32string out;
  for (size_t i = 0; out.size() < characters; ++i) {
    for (char32_t cp : Utf8::decode(pieces[i % pieces.size()])) {
      if (out.size() == characters) break;
      out += cp;
    }
  }
  std::string utf8;
  for (char32_t cp : out) utf8 += Utf8::encode(cp);
  return utf8;
}

bool XObserver::waitFor(const std::function<bool(const std::vector<ObservedEvent>&)>& done,
                        std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done(events())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done(events());
}

std::string XObserver::typedText() {
  std::string text;
  for (const auto& e : events())
    if (e.type == XCB_KEY_PRESS) text += e.text;
  return text;
}

bool XObserver::keyIsDown(uint8_t keycode) {
  auto conn = XConnection::open();
  auto reply = xreply(xcb_query_keymap_reply(conn->get(), xcb_query_keymap(conn->get()), nullptr));
  return reply && (reply->keys[keycode / 8] >> (keycode % 8)) & 1;
}

std::pair<int, int> XObserver::pointer() {
  auto conn = XConnection::open();
  auto reply = xreply(
      xcb_query_pointer_reply(conn->get(), xcb_query_pointer(conn->get(), conn->root()), nullptr));
  return reply ? std::pair{int(reply->root_x), int(reply->root_y)} : std::pair{-1, -1};
}

}  // namespace tavrin::test
