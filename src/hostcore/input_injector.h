#pragma once
// InputInjector turns a device's pointer, button, scroll, key and text input into input events
// of this computer, through an InputBackend (XTest in the application, a recording fake in
// tests). It keeps what makes a stream of events coherent: held buttons (so moves become
// drags), the flags of the last button press (held as modifier keys until the last button is
// released), the keys it holds (released by releaseAll) and the last position it posted (from
// which relative moves within 100 ms continue).
//
// Positions are global display coordinates: root-window pixels, origin at the root's top-left,
// y growing downwards (one point is one pixel). Key codes are Mac virtual key codes and flags
// are Mac event flags as devices send them; hostcore/mac_keys.h maps both.
//
// Threading: no lock. The session layer owns one injector and calls every operation, and
// `confine`, from its serial queue "korvel.input". Key taps, typing, paste and lock-screen
// typing block that queue for their pauses, so input queued behind them waits.
//
// Device values are checked before any integer conversion: moves and scrolls that are not
// finite or that lie beyond kMaxCoordinate, and key codes above 65535, are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "hostcore/key_layout.h"
#include "platform/input_backend.h"
#include "platform/pasteboard.h"

namespace tavrin {

class DisplayWake;
class SettingsStore;

class InputInjector {
 public:
  struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };

  // What the injector needs besides its backend. Every member is optional; defaults are the
  // real clock and sleeps, no settings (every setting reads false), no layout, no wake (lock
  // screen typing then fails) and no clipboard (a paste is dropped with a warning).
  struct Environment {
    std::function<void(std::chrono::milliseconds)> sleep;  // blocks the calling queue
    std::function<uint64_t()> nowNs;                       // MonoClock time base
    const SettingsStore* settings = nullptr;               // "qaMouseButtonLog", "unlockByKeyCode"
    std::function<std::optional<KeyLayoutInfo>()> currentLayout;  // for key-code typing
    DisplayWake* wake = nullptr;
    std::shared_ptr<Pasteboard> pasteboard;
  };

  // Largest magnitude of a position, delta or scroll amount that is applied (anything beyond
  // lies far outside every X screen, whose coordinates are 16-bit).
  static constexpr double kMaxCoordinate = 1 << 30;
  // Pixels of scroll that make one wheel step (X scrolls in steps, not pixels).
  static constexpr int kScrollPixelsPerStep = 10;
  // At most this many wheel steps per scroll call per axis.
  static constexpr int kMaxScrollStepsPerCall = 100;

  explicit InputInjector(std::shared_ptr<InputBackend> backend);
  InputInjector(std::shared_ptr<InputBackend> backend, Environment environment);

  // Whether this process can post input events: on X11, whether the server ($DISPLAY) has
  // XTEST. X asks the user for no permission, so `prompt` changes nothing. Any thread.
  static bool isTrusted(bool prompt);

  // The clamp rectangle for relative moves; nullopt: the active displays bound them.
  std::optional<Rect> confine;

  Point currentLocation();
  std::vector<Rect> activeDisplayBounds();

  void moveRelative(double dx, double dy);
  // (x, y) are fractions of the display's width and height; display 0 is the main display.
  // An unknown display drops the move.
  void moveNormalized(double x, double y, uint32_t displayId);
  void moveAbsolute(Point to);
  // button: 0 left, 1 right, 2 third; any other value counts as left.
  void button(int64_t button, bool down, int64_t clickCount, uint64_t flags);
  void click(int64_t button, int64_t count);
  void scroll(double dx, double dy);
  // keyCode is the device's value as sent (32-bit on the wire); above 65535 it is dropped.
  void key(uint32_t keyCode, bool down, uint64_t flags);
  void tapKey(uint16_t keyCode, uint64_t flags);
  void releaseAll();

  // Types the text (UTF-8) in chunks of at most 20 UTF-16 units (a surrogate pair is never
  // split), 4 ms apart; each code point arrives as one key press whatever the layout. The
  // typing does not depend on the keyboard layout, so `switchToABC` needs no layout switch.
  void typeUnicode(std::string_view text, bool switchToABC);
  // Types the text with the keys of the current layout, code points no key produces as
  // Unicode events.
  void typeByKeyCode(std::string_view text);
  // Puts the text on the clipboard (with the marker types), presses Control+V and restores the
  // clipboard 300 ms later.
  void pasteText(const std::string& text);
  // Wakes the display and types the password into the lock screen, then Return. Returns false
  // (typing nothing) when the display does not wake. When `stillLocked` is given it is asked
  // after the wake and again right before each key that edits (Control+A, BackSpace, the
  // password, Return), and between the password's chunks: the first false answer stops the
  // sequence there (logged) and the result is false, since a lock screen that went away would
  // leave those keys to an ordinary window (a host that quits stops the typing this way too).
  // The password is wiped (also on failure) and never logged, and the keys borrowed to type it
  // are cleared again before Return (InputBackend::finishSecretTyping), so the keymap does not
  // keep its characters.
  bool typeIntoLockScreen(std::string&& password, const std::function<bool()>& stillLocked = {});

  // Mac keys this injector holds down (for tests and diagnostics).
  const std::set<uint16_t>& pressedKeys() const { return pressedKeys_; }

 private:
  void postMove(Point to);
  void postKey(uint16_t keyCode, bool down, uint64_t flags);
  // Asked between the chunks (or characters) of a text: false stops the typing there.
  using KeepGoing = std::function<bool()>;
  // False when `keepGoing` stopped it before the end.
  bool typeCodePoints(const std::u32string& codePoints, const KeepGoing& keepGoing = {});
  // `next` is the code point after the chunk (0 at the end), so a CR LF pair split across two
  // chunks is still one line break.
  void typeChunk(std::u32string_view chunk, char32_t next);
  // What happens to the keys the backend borrowed for a text once it is typed.
  enum class BorrowedKeys { keep, clear };
  bool typeUnicodeText(std::string_view text, BorrowedKeys after, const KeepGoing& keepGoing = {});
  bool typeWithLayout(std::string_view text, BorrowedKeys after, const KeepGoing& keepGoing = {});
  void finishTyping(BorrowedKeys after);
  void acquire(uint32_t evdev);
  void release(uint32_t evdev);
  void setButtonModifiers(uint64_t flags);
  uint64_t heldModifierFlags() const;
  bool settingOn(const char* key) const;
  void sleep(std::chrono::milliseconds ms);

  std::shared_ptr<InputBackend> backend_;
  Environment env_;
  bool leftDown_ = false;
  bool rightDown_ = false;
  bool otherDown_ = false;
  std::optional<Point> lastPosted_;
  uint64_t lastPostedAt_ = 0;
  uint64_t buttonFlags_ = 0;
  std::set<uint16_t> pressedKeys_;
  // Modifier keys (evdev) held for any reason, with the number of reasons; pressed on the
  // first, released with the last.
  std::map<uint32_t, int> modifierHolds_;
  std::vector<uint32_t> buttonModifiers_;  // holds taken for buttonFlags_
  int scrollResidualX_ = 0;
  int scrollResidualY_ = 0;
  int untyped_ = 0;  // code points the backend could not type in the current text
};

}  // namespace tavrin
