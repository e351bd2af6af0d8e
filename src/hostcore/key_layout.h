#pragma once
// KeyLayout reads which texts the current keyboard layout puts on each key, by Mac virtual key
// code 0-127 (the position the device's keyboard names), and tells callers when the layout
// changes. The layout id is "xkb:<layout>" or "xkb:<layout>:<variant>"; a keyboard is JIS when
// its model is jp106 or its layout is jp. Stateless; the KeyboardMap passed in does the
// desktop work (see platform/keyboard_map.h for its threading).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_map.h"

namespace tavrin {

struct KeyLayoutInfo {
  struct Label {
    uint16_t keyCode = 0;
    std::string normal;  // at most 4 UTF-16 units, never a control character; "" for none
    std::string shift;
    bool operator==(const Label&) const = default;
  };
  std::string sourceID;
  std::string sourceName;
  bool jis = false;
  std::vector<Label> labels;  // ascending key codes, only keys with at least one text
  bool operator==(const KeyLayoutInfo&) const = default;
};

namespace KeyLayout {

// Highest Mac key code that gets a label.
inline constexpr uint16_t kMaxKeyCode = 127;

std::optional<KeyLayoutInfo> current(KeyboardMap& map);
// The labels a keyboard description gives (exposed for tests).
KeyLayoutInfo fromDescription(const KeyboardDescription& description);
// A key text as a label holds it: "" when longer than 4 UTF-16 units or holding a control
// character.
std::string labelText(const std::string& text);

// Runs `callback` through `post` (for example onto the main queue) after every layout change,
// until the returned token is destroyed.
using Poster = std::function<void(std::function<void()>)>;
std::unique_ptr<KeyboardMap::Watch> observeChanges(KeyboardMap& map, Poster post,
                                                   std::function<void()> callback);

}  // namespace KeyLayout
}  // namespace tavrin
