#pragma once
// Another X client that watches what the input backends produce: a full-screen override-redirect
// window with the input focus, recording pointer, button and key events, and translating key
// presses to text with the keymap current when it sees them (after an XKB keymap notification
// it re-reads the keymap at the next key press, as toolkits do).

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x_connection.h"
#include "support/x_keyboard_client.h"

namespace tavrin::test {

struct ObservedEvent {
  uint8_t type = 0;    // XCB_KEY_PRESS, XCB_BUTTON_PRESS, XCB_MOTION_NOTIFY, ...
  uint8_t detail = 0;  // keycode or button
  uint16_t state = 0;  // modifier and button mask before the event
  int16_t rootX = 0, rootY = 0;
  uint32_t time = 0;   // server time, in milliseconds
  std::string text;    // key presses: the text the key produced
};

// A change of the keycodes first...first+count-1 in the keymap, at its server time; it came
// after the first `after` events.
struct KeymapChange {
  uint32_t time = 0;
  uint8_t first = 0;
  uint8_t count = 0;
  size_t after = 0;
};

// `characters` code points of mixed text that a user might type: ASCII with and without Shift,
// accented Latin, kana and emoji, as UTF-8.
std::string mixedText(size_t characters);

class XObserver {
 public:
  XObserver();
  ~XObserver();

  std::vector<ObservedEvent> events();
  void clear();
  // Waits until `done` holds for the events seen so far; `timeout` only ends a failing wait.
  bool waitFor(const std::function<bool(const std::vector<ObservedEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  std::vector<KeymapChange> keymapChanges();
  // Waits until the observer has handled every event the server had sent it before the call
  // (a marker sent to its own window comes after them); false only when it never does.
  bool catchUp();
  // The text of all key presses so far.
  std::string typedText();
  // Whether the server reports the keycode as down now.
  bool keyIsDown(uint8_t keycode);
  // The pointer as the server reports it now.
  std::pair<int, int> pointer();

 private:
  void run();

  std::shared_ptr<XConnection> conn_;
  std::unique_ptr<XKeymapFollower> keymap_;
  xcb_window_t window_ = 0;
  std::mutex mutex_;
  std::vector<ObservedEvent> events_;
  std::vector<KeymapChange> keymapChanges_;
  std::condition_variable markerSeen_;
  uint32_t lastMarker_ = 0, markersSent_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavrin::test
