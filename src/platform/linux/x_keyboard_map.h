#pragma once
// KeyboardMap on X11: the core keyboard's keymap through xkbcommon-x11. Texts are read under
// the keyboard's current layout group with no modifier and with Shift only (locks ignored).
// The layout, variant and model come from the root window's _XKB_RULES_NAMES (what setxkbmap
// and desktops set), picking the entries of the current group.
//
// read() may be called from any thread (calls are serialised). watch() runs one thread per
// watch with a connection of its own: it listens to XKB notifications (new keyboard, map and
// group changes) and to changes of _XKB_RULES_NAMES, waits until they have been quiet for
// kQuietPeriod (one setxkbmap sends several), and calls back once when the layout (rules
// names or group) differs from before. Keymap edits that keep the layout, such as the
// keycodes text typing borrows, call nothing.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keyboard_map.h"
#include "platform/linux/x_connection.h"

struct xkb_context;

namespace tavrin {

// The fields of the root window's _XKB_RULES_NAMES, the layout last loaded into the server by
// its rules names: rules, model, layout, variant, options (fewer, or none, when unset).
std::vector<std::string> xkbRulesNames(const XConnection& conn);

class XKeyboardMap final : public KeyboardMap {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{150};

  // nullptr when no X server answers or it lacks XKEYBOARD.
  static std::shared_ptr<XKeyboardMap> open(const char* display = nullptr);
  ~XKeyboardMap() override;

  std::optional<KeyboardDescription> read() override;
  std::unique_ptr<Watch> watch(std::function<void()> onChange) override;

 private:
  XKeyboardMap(std::string display, std::shared_ptr<XConnection> conn, xkb_context* context)
      : display_(std::move(display)), conn_(std::move(conn)), context_(context) {}

  std::string display_;  // "" = $DISPLAY
  std::mutex mutex_;
  std::shared_ptr<XConnection> conn_;
  xkb_context* context_;
};

}  // namespace tavrin
