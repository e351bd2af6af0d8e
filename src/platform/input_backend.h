#pragma once
// The seam between the input injector's logic and the desktop: plain X-level operations
// (root-pixel pointer positions, X button numbers, evdev key codes, Unicode code points).
// Linux backend: platform/linux/x_input_backend.h (XTest); test double:
// platform/fake/fake_input_backend.h. A backend is used from one thread at a time (the
// injector's queue, "korvel.input").

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/displays.h"

namespace tavrin {

struct PointerPosition {
  int32_t x = 0, y = 0;
  bool operator==(const PointerPosition&) const = default;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;

  // The system pointer in root pixels; nullopt when it cannot be read.
  virtual std::optional<PointerPosition> pointerPosition() = 0;
  // The active displays in the shared display list's order.
  virtual std::vector<DisplayInfo> displays() = 0;

  virtual void movePointer(int32_t x, int32_t y) = 0;
  // X button numbers: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
  virtual void button(uint8_t xButton, bool down) = 0;
  // Presses or releases the key at an evdev position (X keycode = evdev + 8).
  virtual void key(uint32_t evdevCode, bool down) = 0;
  // Types printable code points in order, each as one key press and release, whatever the
  // keyboard layout; returns how many could not be typed. One call is one chunk of a text: the
  // backend prepares the keys it needs for the whole chunk at once.
  virtual size_t typeText(std::u32string_view codePoints) = 0;
  // Ends a run of typeText calls (one text).
  virtual void finishTyping() = 0;
  // Ends a run of typeText calls whose text is secret (a password): like finishTyping, and the
  // keys the backend borrowed to type it lose their symbols again, so nothing left on the desktop
  // tells what was typed. Blocks until they have (the backend first waits as long as it lets
  // late readers of a typed key look it up, see XInputBackend::kKeycodeReuseGap).
  virtual void finishSecretTyping() = 0;
};

}  // namespace tavrin
