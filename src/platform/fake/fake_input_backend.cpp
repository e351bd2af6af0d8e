/*
 * Turns each pointer, button, key and typing call into one text appended to `events`, so a test
 * can compare what was posted, in order and with its arguments.
 */
#include "platform/fake/fake_input_backend.h"

#include <cstdio>

namespace tavrin {

void FakeInputBackend::movePointer(int32_t x, int32_t y) {
  events.push_back("move " + std::to_string(x) + "," + std::to_string(y));
  if (pointerFollowsMoves) pointer = PointerPosition{x, y};
}

void FakeInputBackend::button(uint8_t xButton, bool down) {
  events.push_back("button " + std::to_string(xButton) + (down ? " down" : " up"));
}

void FakeInputBackend::key(uint32_t evdevCode, bool down) {
  events.push_back("key " + std::to_string(evdevCode) + (down ? " down" : " up"));
}

size_t FakeInputBackend::typeText(std::u32string_view codePoints) {
  std::string event = "type";
  for (char32_t cp : codePoints) {
    // Sixteen bytes hold the longest case: three characters, eight hex digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, " U+%04X", unsigned(cp));
    event += text;
  }
  events.push_back(event);
  return 0;
}

}  // namespace tavrin
