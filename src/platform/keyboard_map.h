#pragma once
// The seam to the desktop's keyboard map: the texts every key position produces under the
// current layout, the layout's names, and notice of layout changes. Linux backend:
// platform/linux/x_keyboard_map.h (xkbcommon-x11); test double: platform/fake/fake_keyboard_map.h.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

struct KeyboardDescription {
  struct Texts {
    std::string normal;  // UTF-8 the key produces without modifiers, unfiltered
    std::string shift;   // the same with Shift
    bool operator==(const Texts&) const = default;
  };
  std::string model;       // keyboard model, e.g. "pc105" or "jp106"
  std::string layout;      // the active layout, e.g. "us", "de", "jp"
  std::string variant;     // its variant, "" for the basic one
  std::string layoutName;  // readable name, e.g. "German"
  std::map<uint32_t, Texts> keys;  // by evdev code
};

class KeyboardMap {
 public:
  // Ends its observation when destroyed (may block until a callback in flight returns).
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  virtual ~KeyboardMap() = default;
  // The current map; nullopt when none can be read. Any thread, one call at a time.
  virtual std::optional<KeyboardDescription> read() = 0;
  // Calls `onChange` once per layout change (the burst of notifications one change makes is
  // coalesced) on a thread of the backend's own, until the Watch is destroyed. Every change made
  // after watch() returns is reported, so a caller watches first and then reads.
  virtual std::unique_ptr<Watch> watch(std::function<void()> onChange) = 0;
};

}  // namespace tavrin
