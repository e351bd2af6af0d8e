#pragma once
// The X11 InputBackend: XTest fake input through xcb on a connection of its own. Pointer
// positions are root pixels; keys are evdev positions (X keycode = evdev + 8). A character the
// current layout has on a key (with or without Shift) is typed with that key while no modifier
// is held; any other code point by borrowing a keycode that has no symbol in the keymap and
// mapping it to the code point's keysym, on either of the key's two levels while no modifier is
// held (the second typed with Shift), else on both. The symbols one chunk of text needs are
// mapped in together, before its keys are tapped. X cannot tell when other clients have read a
// key's symbol (a client reads the keymap when it gets to the change notice, and then sees the
// newest one), so a borrowed key level gets a new symbol only kKeycodeReuseGap after the
// server took its last tap, least recently tapped first; typing waits when every borrowed key
// was tapped more recently than that. Borrowed keycodes keep their symbols after an ordinary
// text and are cleared when the backend is destroyed (those that still carry them: a layout
// loaded meanwhile has put its own symbols on the others); those a secret text tapped are
// cleared by finishSecretTyping as soon as that gap allows. Each borrowed keycode is listed
// on the server (x_borrowed_key_record.h) from before it first gets a symbol until it is
// cleared; open() clears the keys that an earlier run, which did not end in order, listed
// and left with a symbol.
// Used from one thread at a time (the injector's queue).

#include <array>
#include <chrono>
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/input_backend.h"
#include "platform/linux/x_borrowed_key_record.h"
#include "platform/linux/x_connection.h"

namespace tavrin {

class XInputBackend final : public InputBackend {
 public:
  // Display list answers are reused for this long (relative moves ask on every move).
  static constexpr std::chrono::milliseconds kDisplayListReuse{1000};
  // A borrowed keycode is not given a new symbol sooner than this after its last tap.
  static constexpr std::chrono::milliseconds kKeycodeReuseGap{500};

  // nullptr when no X server answers or it lacks XTEST. Keycodes of `reservedEvdevCodes` (the
  // positions devices can press) are never borrowed for typing. Clears the keys an earlier run
  // left with a symbol (except those the backends of this process hold), unless the layout
  // loaded since has put its own symbols there, and logs how many it cleared.
  static std::shared_ptr<XInputBackend> open(const char* display,
                                             std::set<uint32_t> reservedEvdevCodes);

  std::optional<PointerPosition> pointerPosition() override;
  std::vector<DisplayInfo> displays() override;
  void movePointer(int32_t x, int32_t y) override;
  void button(uint8_t xButton, bool down) override;
  void key(uint32_t evdevCode, bool down) override;
  ~XInputBackend() override;
  size_t typeText(std::u32string_view codePoints) override;
  void finishTyping() override;
  // Clears every keycode the run tapped through a borrowed symbol (back to no symbol, both
  // levels) once kKeycodeReuseGap has passed since the server took its last tap, and forgets
  // what it was given; returns when the server has taken the change.
  void finishSecretTyping() override;

  // Waits until the server has processed everything sent so far (tests, orderly shutdown).
  void sync();

  // The keysym that types a code point (Latin-1 keysyms for Latin-1, else 0x01000000 + cp).
  static uint32_t keysymFor(char32_t codePoint);

 private:
  XInputBackend(std::shared_ptr<XConnection> conn, const char* display, std::set<uint32_t> reserved)
      : conn_(std::move(conn)), record_(conn_, display), reserved_(std::move(reserved)) {}
  // A key that types a character: its keycode, with Shift or not.
  struct OwnKey {
    uint8_t keycode = 0;
    bool shift = false;
  };
  // What one chunk still has to send: keycodes with new symbols, then the taps in order.
  struct Batch {
    std::set<uint8_t> changes;
    std::vector<OwnKey> taps;
  };
  // One level of a borrowed keycode (0: plain, 1: with Shift).
  struct Slot {
    uint8_t keycode = 0;
    uint8_t level = 0;
    auto operator<=>(const Slot&) const = default;
  };

  void queueFake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  void clearLeftovers();
  void beginTyping();
  bool layoutKeysUsable();
  static bool isKeypadKeysym(uint32_t keysym);
  void mapKeycodes(const std::set<uint8_t>& keycodes);
  std::optional<Slot> borrowKeycode(char32_t codePoint, Batch& batch);
  bool keepsBorrowedSymbols(uint8_t keycode, std::span<const uint32_t> row) const;
  std::optional<Slot> usableSlotOf(char32_t codePoint) const;
  std::chrono::steady_clock::time_point lastTapOf(Slot slot) const;
  void markPending(Slot slot);
  Slot leastRecentlyTapped() const;
  void give(Slot slot, char32_t codePoint);
  void forget(uint8_t keycode);
  void send(Batch& batch);

  std::shared_ptr<XConnection> conn_;
  XBorrowedKeyRecord record_;
  std::set<uint32_t> reserved_;
  std::vector<DisplayInfo> displayCache_;
  std::chrono::steady_clock::time_point displaysReadAt_{};

  bool typing_ = false;
  std::vector<uint8_t> spare_;  // keycodes free for typing, refreshed at each typing run
  bool levels_ = false;         // this run types borrowed keys' second level with Shift
  std::map<uint8_t, std::array<uint32_t, 2>> symbols_;  // what each borrowed keycode was given
  // Code point -> borrowed key level; a plain vector so the typed text can be wiped from it.
  std::vector<std::pair<char32_t, Slot>> assigned_;
  // Borrowed key level -> when the server had taken its last tap (kTapPending: not sent yet).
  std::map<Slot, std::chrono::steady_clock::time_point> lastTap_;
  static constexpr auto kTapPending = std::chrono::steady_clock::time_point::max();
  static constexpr auto kNeverTapped = std::chrono::steady_clock::time_point::min();
  std::unordered_map<char32_t, OwnKey> ownKeys_;  // characters the layout types, this run
  std::set<uint8_t> runBorrowed_;  // keycodes this run tapped through a borrowed symbol
  uint8_t shiftKeycode_ = 0;
};

}  // namespace tavrin
