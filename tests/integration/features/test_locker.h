#pragma once
// A stand-in for a desktop's lock screen, for the tests: an X client that covers the screen with
// an override-redirect window, grabs the keyboard and asks the ScreenSaver mock to be active.
// It collects typed characters as a text field does (Control+A selects all, BackSpace deletes,
// Return submits); a submitted password that matches unlocks: the screen saver is set inactive
// and the grab and window go away. Key presses are read with the keymap current when they are
// seen (reloaded on every XKB map change), since typing borrows keycodes.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/x_connection.h"
#include "support/x_keyboard_client.h"

namespace tavrin::test {

class TestLocker {
 public:
  explicit TestLocker(std::string password) : TestLocker(std::move(password), false) {}
  // A screen saver that grabs the keyboard and reports itself active but locks nothing: the
  // first key press takes it away (grab, window and active flag), as if it had exited.
  static std::unique_ptr<TestLocker> blankingSaver();
  ~TestLocker();

  // Covers the screen, grabs the keyboard (waiting while another client holds it) and sets the
  // screen saver active. False when the grab could not be had.
  bool lock();
  bool locked() const { return locked_; }
  int wrongAttempts() const { return wrongAttempts_; }
  // Waits until unlocked by the right password or until the time-out passes.
  bool waitUnlocked(std::chrono::milliseconds timeout);
  // Every character typed into the field so far (submitted or not), for checks on what arrived.
  std::string allTyped();

 private:
  TestLocker(std::string password, bool goesAtFirstKey);
  void run();
  void onText(const std::string& text);
  void unlock();

  std::string password_;
  std::shared_ptr<XConnection> conn_;
  std::unique_ptr<XKeymapFollower> keymap_;
  xcb_window_t window_ = 0;
  std::mutex mutex_;
  std::string field_;
  std::string allTyped_;
  bool selectedAll_ = false;
  std::atomic<bool> locked_{false};
  std::atomic<int> wrongAttempts_{0};
  bool goesAtFirstKey_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sets the ScreenSaver mock's active flag on the session bus (no secret on the command line).
bool setScreenSaverActive(bool active);

}  // namespace tavrin::test
