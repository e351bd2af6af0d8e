/*
 * The constructor starts a thread that reads X events, turns key presses into text and does the
 * unlocking, while lock() and the accessors run on the caller's thread. Both use one connection,
 * whose window and keyboard grab make up the lock. mutex_ guards the typed text; the lock flag,
 * the wrong count and the stop flag are atomics.
 */
#include "test_locker.h"

#include <string.h>

#include <cstdlib>

namespace tavrin::test {

bool setScreenSaverActive(bool active) {
  const std::string command =
      std::string("dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver "
                  "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.SetActive boolean:") +
      (active ? "true" : "false") + " >/dev/null";
  // With --print-reply dbus-send waits for the answer, so an error reply also gives false.
  return std::system(command.c_str()) == 0;
}

TestLocker::TestLocker(std::string password, bool goesAtFirstKey)
    : password_(std::move(password)), goesAtFirstKey_(goesAtFirstKey) {
  conn_ = XConnection::open();
  if (!conn_) return;
  keymap_ = std::make_unique<XKeymapFollower>(*conn_);
  window_ = createCoveringWindow(*conn_, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE, true);
  xcb_flush(conn_->get());
  // Started last, because run() uses the connection, keymap and window set up above.
  thread_ = std::thread([this] { run(); });
}

std::unique_ptr<TestLocker> TestLocker::blankingSaver() {
  return std::unique_ptr<TestLocker>(new TestLocker("", true));
}

TestLocker::~TestLocker() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  explicit_bzero(password_.data(), password_.capacity());
}

bool TestLocker::lock() {
  if (!conn_) return false;
  xcb_connection_t* c = conn_->get();
  xcb_map_window(c, window_);
  const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
  // Up to 500 tries 10 ms apart: about five seconds of waiting for another client's grab to end.
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto reply = xreply(xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
      // Set before the screen saver turns active, since onText() ignores a Return while this is
      // false.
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
  // Cleared last, so waitUnlocked() returns only after the grab is released and the screen saver
  // call has finished.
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

void TestLocker::onText(const std::string& text) {
  bool submitted = false, right = false;
  {
    std::lock_guard lock(mutex_);
    if (text == "\x01") {
      selectedAll_ = true;
      return;
    }
    if (text == "\b") {
      // With "ab" typed, BackSpace leaves "a", but right after Control+A it leaves nothing.
      if (selectedAll_) field_.clear();
      else if (!field_.empty()) field_.pop_back();
    } else if (text == "\r") {
      submitted = true;
      right = field_ == password_;
      // Wipes the capacity, not the size, to reach characters BackSpace removed.
      explicit_bzero(field_.data(), field_.capacity());
      field_.clear();
    } else {
      field_ += text;
      allTyped_ += text;
    }
    selectedAll_ = false;
  }
  // Judged outside the mutex, so allTyped() need not wait for unlock()'s command.
  if (!submitted || !locked_) return;
  if (right) {
    unlock();
  } else {
    ++wrongAttempts_;
  }
}

void TestLocker::run() {
  readEventsUntil(*conn_, stop_, [this](xcb_generic_event_t* e) {
    // Masks off the bit that marks events sent by another client.
    const uint8_t type = e->response_type & 0x7F;
    if (keymap_->follow(e) || type != XCB_KEY_PRESS) return;
    if (goesAtFirstKey_) {
      if (locked_) unlock();
    } else {
      const std::string text = keymap_->text(*reinterpret_cast<xcb_key_press_event_t*>(e));
      if (!text.empty()) onText(text);
    }
  });
}

}  // namespace tavrin::test
