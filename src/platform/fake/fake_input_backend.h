#pragma once
// A recording InputBackend: keeps every event it is asked to post in a vector, in order, and
// answers pointer and display questions from fields the test sets. Moving the pointer also
// moves the reported pointer unless `pointerFollowsMoves` is false. Single-threaded, like the
// real backend.

#include <string>
#include <vector>

#include "platform/input_backend.h"

namespace tavrin {

class FakeInputBackend final : public InputBackend {
 public:
  std::optional<PointerPosition> pointer = PointerPosition{};
  bool pointerFollowsMoves = true;
  std::vector<DisplayInfo> displayList;

  // Recorded events as short texts: "move X,Y", "button N down|up", "key N down|up",
  // "type U+XXXX U+YYYY" (one entry per typeText call), "finish typing", "finish secret typing".
  std::vector<std::string> events;

  std::optional<PointerPosition> pointerPosition() override { return pointer; }
  std::vector<DisplayInfo> displays() override { return displayList; }
  void movePointer(int32_t x, int32_t y) override;
  void button(uint8_t xButton, bool down) override;
  void key(uint32_t evdevCode, bool down) override;
  size_t typeText(std::u32string_view codePoints) override;
  void finishTyping() override { events.push_back("finish typing"); }
  void finishSecretTyping() override { events.push_back("finish secret typing"); }
};

}  // namespace tavrin
