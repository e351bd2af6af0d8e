#include "test_locker.h"

#include <poll.h>
#include <string.h>
#include <xkbcommon/xkbcommon-x11.h>
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

namespace tavrin::test {

bool setScreenSaverActive(bool active) {
  const std::string command =
      std::string("dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver "
                  "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.SetActive boolean:") +
      (active ? "true" : "false") + " >/dev/null";
  return std::system(command.c_str()) == 0;
}

TestLocker::TestLocker(std::string password) : password_(std::move(password)) {
  conn_ = XConnection::open();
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
  const uint32_t values[] = {screen->black_pixel, 1,
                             XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
  xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                    screen->width_in_pixels, screen->height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_flush(conn_->get());
  thread_ = std::thread([this] { run(); });
}

TestLocker::~TestLocker() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
  std::lock_guard lock(mutex_);
  explicit_bzero(password_.data(), password_.capacity());
}

bool TestLocker::lock() {
  if (!conn_) return false;
  xcb_connection_t* c = conn_->get();
  xcb_map_window(c, window_);
  const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto reply = xreply(xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
      locked_ = true;
      return setScreenSaverActive(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TestLocker::unlock() {
  xcb_connection_t* c = conn_->get();
  xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  xcb_unmap_window(c, window_);
  xcb_flush(c);
  setScreenSaverActive(false);
  locked_ = false;
}

bool TestLocker::waitUnlocked(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (locked_ && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !locked_;
}

std::string TestLocker::allTyped() {
  std::lock_guard lock(mutex_);
  return allTyped_;
}

void TestLocker::reloadKeymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = xkb_x11_keymap_new_from_device(context_, conn_->get(), deviceId_,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS);
}

void TestLocker::onText(const std::string& text) {
  bool submitted = false, right = false;
  {
    std::lock_guard lock(mutex_);
    if (text == "\x01") {
      selectedAll_ = true;
      return;
    }
    if (text == "\b") {
      if (selectedAll_) field_.clear();
      else if (!field_.empty()) field_.pop_back();
    } else if (text == "\r") {
      submitted = true;
      right = field_ == password_;
      explicit_bzero(field_.data(), field_.capacity());
      field_.clear();
    } else {
      field_ += text;
      allTyped_ += text;
    }
    selectedAll_ = false;
  }
  if (!submitted || !locked_) return;
  if (right) {
    unlock();
  } else {
    ++wrongAttempts_;
  }
}

void TestLocker::run() {
  while (!stop_) {
    pollfd fd{xcb_get_file_descriptor(conn_->get()), POLLIN, 0};
    poll(&fd, 1, 20);
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      const uint8_t type = e->response_type & 0x7F;
      if (type == xkbEvent_) {
        reloadKeymap();
      } else if (type == XCB_KEY_PRESS && keymap_) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        xkb_state* state = xkb_state_new(keymap_);
        xkb_state_update_mask(state, k->state & 0xFF, 0, 0, 0, 0, (k->state >> 13) & 3);
        char buffer[64];
        const int n = xkb_state_key_get_utf8(state, k->detail, buffer, sizeof buffer);
        xkb_state_unref(state);
        if (n > 0 && size_t(n) < sizeof buffer) onText(std::string(buffer, size_t(n)));
      }
      std::free(e);
    }
  }
}

}  // namespace tavrin::test
