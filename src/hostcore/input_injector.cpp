/*
 * Turns pointer, button, wheel, key and text requests into events on an InputBackend. Key codes
 * and flag bits are mapped to evdev keys, and every modifier press goes through one table of hold
 * counts, so a key asked for by several sources goes up only when the last of them lets go.
 * Pressed keys and buttons are remembered so that they can all be released together. Text is typed
 * in small chunks or key by key, and a finishing call then gives back the borrowed keycodes. The
 * lock screen sequence is built from these same steps, with a check before each one that edits.
 */
#include "hostcore/input_injector.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "hostcore/display_wake.h"
#include "hostcore/log.h"
#include "hostcore/mac_keys.h"
#include "hostcore/mono_clock.h"
#include "platform/utf8.h"
#include "platform/linux/x_input_backend.h"
#include "platform/secret.h"
#include "platform/settings_store.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;
using namespace MacKeys;

constexpr uint64_t kContinueWithinNs = 100'000'000;  // relative moves continue for 100 ms
constexpr milliseconds kTapHold{8};
constexpr milliseconds kTapAfter{12};
constexpr milliseconds kClickHold{15};
constexpr milliseconds kClickAfter{40};
constexpr milliseconds kPerChunk{4};
constexpr size_t kChunkUnits = 20;  // UTF-16 units per chunk of typed text
constexpr milliseconds kPerKeyCodeCharacter{15};
// Clients read a remapped keycode's new symbol when they see the key; give them time before
// the borrowed keycodes are given back.
constexpr milliseconds kTypingSettle{50};
constexpr milliseconds kPasteHold{300};
constexpr milliseconds kAsleepExtra{1000};
constexpr milliseconds kAfterShiftTap{400};
constexpr milliseconds kAfterClear{50};
constexpr milliseconds kBeforeReturn{80};
constexpr double kLockScreenWakeTimeout = 10;

constexpr uint32_t kEvdevEnter = 28;
constexpr uint32_t kEvdevTab = 15;

// X buttons.
constexpr uint8_t kXLeft = 1, kXMiddle = 2, kXRight = 3;
// The X core protocol has no scroll event: a wheel step is a press and release of one of these
// buttons.
constexpr uint8_t kXWheelUp = 4, kXWheelDown = 5, kXWheelLeft = 6, kXWheelRight = 7;

// Refuses NaN, infinities and values too large for a position, before they reach the conversion to
// whole pixels.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) <= InputInjector::kMaxCoordinate; }

InputInjector::Rect toRect(const DisplayInfo& d) {
  return {double(d.x), double(d.y), double(d.width), double(d.height)};
}

// The right and bottom edges are outside: a display at x = 0 with width 1920 contains 1919.5 but
// not 1920, which belongs to a neighbour on the right.
bool contains(const InputInjector::Rect& r, InputInjector::Point p) {
  return r.width > 0 && r.height > 0 && p.x >= r.x && p.x < r.x + r.width && p.y >= r.y &&
         p.y < r.y + r.height;
}

// The far limit is the start of the last whole pixel, so 2000 on a display from 0 to 1920 becomes
// 1919.
InputInjector::Point clampInto(InputInjector::Point p, const InputInjector::Rect& r) {
  return {std::min(std::max(p.x, r.x), r.x + r.width - 1),
          std::min(std::max(p.y, r.y), r.y + r.height - 1)};
}

std::string hex(uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(v));
  return buffer;
}

// explicit_bzero is used because a plain memset before clear() could be optimised away. It reaches
// the current buffer only; copies left behind by an earlier reallocation are not covered.
void wipe(std::u32string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size() * sizeof(char32_t));
  s.clear();
}

void wipe(std::string& s) { wipeSecret(s); }

}  // namespace

InputInjector::InputInjector(std::shared_ptr<InputBackend> backend)
    : InputInjector(std::move(backend), Environment{}) {}

InputInjector::InputInjector(std::shared_ptr<InputBackend> backend, Environment environment)
    : backend_(std::move(backend)), env_(std::move(environment)) {
  // Sleep and clock get real defaults here. The other members of the environment may stay empty
  // and are tested where they are used.
  if (!env_.sleep) env_.sleep = [](milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (!env_.nowNs) env_.nowNs = [] { return MonoClock::nowNs(); };
}

bool InputInjector::isTrusted(bool /*prompt*/) {
  // The answer comes from opening a backend, which is dropped again at once.
  return XInputBackend::open(nullptr, {}) != nullptr;
}

void InputInjector::sleep(milliseconds ms) { env_.sleep(ms); }

bool InputInjector::settingOn(const char* key) const {
  // Without settings, or with no value stored for the key, the setting counts as off.
  return env_.settings && env_.settings->getBool(key).value_or(false);
}

InputInjector::Point InputInjector::currentLocation() {
  const auto p = backend_->pointerPosition();
  if (!p) return {0, 0};
  return {double(p->x), double(p->y)};
}

std::vector<InputInjector::Rect> InputInjector::activeDisplayBounds() {
  std::vector<Rect> rects;
  for (const auto& d : backend_->displays()) rects.push_back(toRect(d));
  return rects;
}

// ---- pointer ----

void InputInjector::moveRelative(double dx, double dy) {
  if (!usable(dx) || !usable(dy)) return;
  const uint64_t now = env_.nowNs();
  // Within 100 ms the move continues from the unrounded position posted last, so fractions add up:
  // three moves of 0.4 from 10 reach 11.2, and X gets 10, 10, 11. After a longer gap the real
  // position is asked for, as something else may have moved the pointer.
  Point start = (lastPosted_ && now - lastPostedAt_ < kContinueWithinNs) ? *lastPosted_
                                                                         : currentLocation();
  Point target{start.x + dx, start.y + dy};
  if (confine) {
    target = clampInto(target, *confine);
  } else {
    const auto displays = activeDisplayBounds();
    const bool onADisplay =
        std::any_of(displays.begin(), displays.end(), [&](const Rect& r) { return contains(r, target); });
    // A target on any display is taken as it is, which lets the pointer cross between displays.
    // Otherwise it is held on the display it started from, or on the first one if the start is on
    // none. With no displays the 1 x 1 bound puts it at (0, 0).
    if (!onADisplay) {
      Rect bound{0, 0, 1, 1};
      if (!displays.empty()) {
        bound = displays.front();
        for (const auto& r : displays)
          if (contains(r, start)) {
            bound = r;
            break;
          }
      }
      target = clampInto(target, bound);
    }
  }
  postMove(target);
}

void InputInjector::moveNormalized(double x, double y, uint32_t displayId) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const auto display = findDisplay(backend_->displays(), displayId);
  if (!display) return;
  // 0.5 on a display 1280 wide at x = 1920 gives 2560. Fractions outside 0 to 1 are not clamped
  // and land beyond the display.
  const Point target{display->x + x * display->width, display->y + y * display->height};
  if (!usable(target.x) || !usable(target.y)) return;
  postMove(target);
}

void InputInjector::moveAbsolute(Point to) {
  if (!usable(to.x) || !usable(to.y)) return;
  postMove(to);
}

void InputInjector::postMove(Point to) {
  // X moves to whole root pixels; a position is always within kMaxCoordinate here.
  backend_->movePointer(int32_t(std::floor(to.x)), int32_t(std::floor(to.y)));
  // Keeps the fraction that floor() took from the posted position, for moveRelative to continue
  // from.
  lastPosted_ = to;
  lastPostedAt_ = env_.nowNs();
}

// ---- modifiers ----

void InputInjector::acquire(uint32_t evdev) {
  // Only the first hold sends a press; later ones just raise the count.
  if (modifierHolds_[evdev]++ == 0) backend_->key(evdev, true);
}

// Ends one hold. A key without holds is ignored, and the entry is erased at zero, so the table
// lists exactly the modifiers held down; heldModifierFlags() depends on that.
void InputInjector::release(uint32_t evdev) {
  auto it = modifierHolds_.find(evdev);
  if (it == modifierHolds_.end()) return;
  if (--it->second == 0) {
    modifierHolds_.erase(it);
    backend_->key(evdev, false);
  }
}

// Replaces the modifiers held for the mouse buttons. The new set is acquired before the old one is
// released, so a modifier in both stays down without an up and down in between.
void InputInjector::setButtonModifiers(uint64_t flags) {
  std::vector<uint32_t> wanted;
  for (Modifier m : modifiersFor(flags)) wanted.push_back(leftKey(m));
  for (uint32_t evdev : wanted) acquire(evdev);
  for (uint32_t evdev : buttonModifiers_) release(evdev);
  buttonModifiers_ = std::move(wanted);
}

uint64_t InputInjector::heldModifierFlags() const {
  uint64_t flags = 0;
  for (const auto& [evdev, holds] : modifierHolds_)
    if (auto m = modifierOf(evdev)) flags |= flagOf(*m);
  return flags;
}

// ---- buttons and scroll ----

void InputInjector::button(int64_t button, bool down, int64_t clickCount, uint64_t flags) {
  uint8_t xButton = kXLeft;
  if (button == 2) {
    otherDown_ = down;
    xButton = kXMiddle;
  } else if (button == 1) {
    rightDown_ = down;
    xButton = kXRight;
  } else {
    leftDown_ = down;
  }
  // Read before the modifiers below change, so the log shows what was held when the event came in.
  const uint64_t sourceFlags = heldModifierFlags();
  uint64_t posted = flags;
  std::vector<uint32_t> temporary;
  if (down) {
    // Modifiers of a press stay down until the last button is up, so they last through a drag.
    buttonFlags_ = flags;
    setButtonModifiers(flags);
  } else {
    // A release also carries the flags of the latest press: pressed with Shift and released with
    // 0, it is still posted with Shift. These holds last only for this one event.
    posted = flags | buttonFlags_;
    for (Modifier m : modifiersFor(posted)) temporary.push_back(leftKey(m));
    for (uint32_t evdev : temporary) acquire(evdev);
  }
  if (settingOn("qaMouseButtonLog")) {
    Log::info("mouse button host: button=" + std::to_string(button) +
              " down=" + (down ? "true" : "false") + " received=0x" + hex(flags) +
              " source=0x" + hex(sourceFlags) + " posted=0x" + hex(posted));
  }
  (void)clickCount;  // X derives multi-clicks from the timing of the presses
  backend_->button(xButton, down);
  for (auto it = temporary.rbegin(); it != temporary.rend(); ++it) release(*it);
  // Runs on a release that leaves no button down; while another button is still held, the
  // modifiers stay.
  if (!down && !leftDown_ && !rightDown_ && !otherDown_) {
    buttonFlags_ = 0;
    setButtonModifiers(0);
  }
}

void InputInjector::click(int64_t button, int64_t count) {
  // A count of zero or less still makes one click.
  const int64_t clicks = std::max<int64_t>(count, 1);
  for (int64_t n = 1; n <= clicks; ++n) {
    this->button(button, true, n, 0);
    sleep(kClickHold);
    this->button(button, false, n, 0);
    sleep(kClickAfter);
  }
}

void InputInjector::scroll(double dx, double dy) {
  // Whole pixels as the device means them, then whole wheel steps; the rest carries over to
  // the next scroll in the same direction.
  if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > INT32_MAX ||
      std::fabs(dy) > INT32_MAX)
    return;
  const auto steps = [](int& residual, int pixels) {
    // A change of direction drops the remainder, so the first movement the other way is not eaten
    // up by it.
    if ((residual > 0 && pixels < 0) || (residual < 0 && pixels > 0)) residual = 0;
    const int64_t total = int64_t(residual) + pixels;
    int64_t n = total / kScrollPixelsPerStep;
    // Division truncates towards zero, so the remainder keeps its sign. It is taken from the
    // unclamped step count: steps above the limit are dropped, not saved for the next call.
    residual = int(total - n * kScrollPixelsPerStep);
    return int(std::clamp<int64_t>(n, -kMaxScrollStepsPerCall, kMaxScrollStepsPerCall));
  };
  // The range check above makes the rounded value fit an int.
  const int vertical = steps(scrollResidualY_, int(std::lround(dy)));
  const int horizontal = steps(scrollResidualX_, int(std::lround(dx)));
  const auto wheel = [&](int n, uint8_t positive, uint8_t negative) {
    const uint8_t b = n > 0 ? positive : negative;
    for (int i = 0; i < std::abs(n); ++i) {
      backend_->button(b, true);
      backend_->button(b, false);
    }
  };
  wheel(vertical, kXWheelUp, kXWheelDown);
  wheel(horizontal, kXWheelLeft, kXWheelRight);
}

// ---- keys ----

void InputInjector::key(uint32_t keyCode, bool down, uint64_t flags) {
  // Key codes are 16 bits wide; a larger one is dropped, as the cast would turn it into some other
  // key.
  if (keyCode > 0xFFFF) return;
  const auto code = uint16_t(keyCode);
  postKey(code, down, implicitFlags(code) | flags);
}

// Sends one key event with the modifiers in `flags` held around it. A modifier that is already
// down only has its count raised and lowered, so no extra event goes out for it. Codes without an
// evdev key are ignored.
void InputInjector::postKey(uint16_t code, bool down, uint64_t flags) {
  const auto evdev = evdevCode(code);
  if (!evdev) return;
  std::vector<uint32_t> temporary;
  for (Modifier m : modifiersFor(flags)) temporary.push_back(leftKey(m));
  for (uint32_t t : temporary) acquire(t);
  if (modifierOf(*evdev)) {
    // Modifier keys are counted: the same key may also be held for a flag or a button.
    if (down) {
      // A repeated press of the same modifier takes no second hold, so a single release is enough
      // to end it.
      if (pressedKeys_.insert(code).second) acquire(*evdev);
    } else if (pressedKeys_.erase(code)) {
      release(*evdev);
    } else if (!modifierHolds_.count(*evdev)) {
      // A release without a recorded press is passed on only if nothing here holds the key;
      // otherwise it would cut short a hold taken for a flag or a button.
      backend_->key(*evdev, false);
    }
  } else {
    backend_->key(*evdev, down);
    if (down) pressedKeys_.insert(code);
    else pressedKeys_.erase(code);
  }
  for (auto it = temporary.rbegin(); it != temporary.rend(); ++it) release(*it);
}

void InputInjector::tapKey(uint16_t keyCode, uint64_t flags) {
  key(keyCode, true, flags);
  sleep(kTapHold);
  key(keyCode, false, flags);
  sleep(kTapAfter);
}

void InputInjector::releaseAll() {
  // A copy, because postKey() erases from pressedKeys_ while this loop runs.
  const std::vector<uint16_t> keys(pressedKeys_.begin(), pressedKeys_.end());
  for (uint16_t code : keys) postKey(code, false, 0);
  pressedKeys_.clear();
  // The states are copied first, since button() clears them as it goes.
  const bool left = leftDown_, right = rightDown_, other = otherDown_;
  // Cleared so that the releases below do not press the modifiers of the last press again. Those
  // still held for the buttons go up with the last button.
  buttonFlags_ = 0;
  int buttons = 0;
  for (auto [held, number] : {std::pair{left, 0}, std::pair{right, 1}, std::pair{other, 2}}) {
    if (!held) continue;
    button(number, false, 1, 0);
    ++buttons;
  }
  if (!keys.empty() || buttons > 0)
    Log::info("input released: keys=" + std::to_string(keys.size()) +
              " buttons=" + std::to_string(buttons));
}

// ---- text ----

void InputInjector::typeChunk(std::u32string_view chunk, char32_t next) {
  std::u32string printable;
  printable.reserve(chunk.size());  // never reallocated, so the wipe below reaches every copy
  auto flush = [&] {
    if (printable.empty()) return;
    // The backend's count is added up over all chunks until finishTyping() reports it.
    untyped_ += static_cast<int>(backend_->typeText(printable));
    wipe(printable);
    printable.clear();
  };
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char32_t cp = chunk[i];
    // `next` is the first character of the following chunk, so a CR LF pair split between two
    // chunks is still one line break.
    const char32_t after = i + 1 < chunk.size() ? chunk[i + 1] : next;
    if (cp >= 0x20 && cp != 0x7F) {
      printable += cp;
      continue;
    }
    // The text gathered so far goes out first, so that Enter and Tab land in the right place
    // within it.
    flush();
    // A CR LF pair is one line break; other control characters have no key to type.
    if (cp == U'\r' && after == U'\n') continue;
    if (cp == U'\n' || cp == U'\r') {
      backend_->key(kEvdevEnter, true);
      backend_->key(kEvdevEnter, false);
    } else if (cp == U'\t') {
      backend_->key(kEvdevTab, true);
      backend_->key(kEvdevTab, false);
    }
  }
  flush();
}

void InputInjector::finishTyping(BorrowedKeys after) {
  if (after == BorrowedKeys::clear) backend_->finishSecretTyping();
  else backend_->finishTyping();
  // The log gets the number of characters only, not the text.
  if (untyped_ > 0)
    Log::warn("input text: " + std::to_string(untyped_) + " characters could not be typed");
  untyped_ = 0;
}

bool InputInjector::typeCodePoints(const std::u32string& codePoints, const KeepGoing& keepGoing) {
  // Chunks of at most kChunkUnits UTF-16 units that never split a surrogate pair (a code point
  // above the Basic Multilingual Plane is two units), with a pause after each.
  size_t begin = 0;
  while (begin < codePoints.size()) {
    // Asked between chunks, not before the first; callers make their own check before typing
    // starts. An empty function means typing is not interrupted.
    if (begin > 0 && keepGoing && !keepGoing()) return false;
    size_t end = begin, units = 0;
    while (end < codePoints.size()) {
      // After 19 single units, a character of two would make 21, so it starts the next chunk. A
      // width of at most 2 against a limit of 20 means each round takes at least one character.
      const size_t width = codePoints[end] > 0xFFFF ? 2 : 1;
      if (units + width > kChunkUnits) break;
      units += width;
      ++end;
    }
    // Zero stands for the end of the text, so a final CR is typed as Enter.
    const char32_t next = end < codePoints.size() ? codePoints[end] : 0;
    typeChunk(std::u32string_view(codePoints).substr(begin, end - begin), next);
    sleep(kPerChunk);
    begin = end;
  }
  return true;
}

void InputInjector::typeUnicode(std::string_view text, bool /*switchToABC*/) {
  typeUnicodeText(text, BorrowedKeys::keep);
}

void InputInjector::typeByKeyCode(std::string_view text) { typeWithLayout(text, BorrowedKeys::keep); }

bool InputInjector::typeUnicodeText(std::string_view text, BorrowedKeys after,
                                    const KeepGoing& keepGoing) {
  std::u32string codePoints = Utf8::decode(text);
  if (codePoints.empty()) return true;
  const bool whole = typeCodePoints(codePoints, keepGoing);
  wipe(codePoints);
  // The wait and finishTyping() also happen when typing was stopped early, as keycodes may be
  // borrowed by then.
  sleep(kTypingSettle);
  finishTyping(after);
  return whole;
}

bool InputInjector::typeWithLayout(std::string_view text, BorrowedKeys after,
                                   const KeepGoing& keepGoing) {
  // Maps a character to its key code and whether it needs Shift. emplace keeps the first entry, so
  // a character found on several keys uses the earliest one. Without a layout the table stays
  // empty and each character takes the typeCodePoints() path.
  std::map<std::string, std::pair<uint16_t, bool>> table;
  if (env_.currentLayout) {
    if (auto layout = env_.currentLayout()) {
      for (const auto& label : layout->labels) {
        if (!label.normal.empty()) table.emplace(label.normal, std::make_pair(label.keyCode, false));
        if (!label.shift.empty()) table.emplace(label.shift, std::make_pair(label.keyCode, true));
      }
    }
  }
  std::u32string codePoints = Utf8::decode(text);
  bool borrowed = false;
  bool whole = true;
  for (size_t i = 0; i < codePoints.size(); ++i) {
    if (i > 0 && keepGoing && !keepGoing()) {
      whole = false;
      break;
    }
    const char32_t cp = codePoints[i];
    std::string character = Utf8::encode(cp);
    const auto it = table.find(character);
    wipe(character);
    if (it != table.end()) {
      const auto [code, shift] = it->second;
      const uint64_t flags = shift ? kFlagShift : 0;
      // Shift goes down as a key of its own before the character key and comes up after it. The
      // Shift in `flags` is then only a further hold on a key that is already down.
      if (shift) postKey(Key::shift, true, kFlagShift);
      postKey(code, true, flags | implicitFlags(code));
      postKey(code, false, flags | implicitFlags(code));
      if (shift) postKey(Key::shift, false, 0);
    } else {
      std::u32string single(1, cp);
      typeCodePoints(single);
      wipe(single);
      // Only this path goes through the backend's text typing, so finishTyping() is left out when
      // every character had a key.
      borrowed = true;
    }
    sleep(kPerKeyCodeCharacter);
  }
  wipe(codePoints);
  if (borrowed) {
    sleep(kTypingSettle);
    finishTyping(after);
  }
  return whole;
}

void InputInjector::pasteText(const std::string& text) {
  if (!env_.pasteboard) {
    Log::warn("input paste: no clipboard available, text dropped");
    return;
  }
  // Saved before the clipboard is overwritten and put back at the end, so the user's own contents
  // survive the paste.
  const Pasteboard::Contents saved = env_.pasteboard->save();
  env_.pasteboard->putMarkedText(text);
  tapKey(Key::v, kFlagCommand);
  // The receiving program fetches the clipboard after it sees the key; restoring too early would
  // make it paste the old contents.
  sleep(kPasteHold);
  env_.pasteboard->restore(saved);
}

// Wakes the display, clears the password field, types the password and presses Return. True means
// that Return was sent, not that the screen was unlocked; false means that it stopped before that.
bool InputInjector::typeIntoLockScreen(std::string&& password,
                                       const std::function<bool()>& stillLocked) {
  // Wipes the caller's string on every way out, the early returns included; the parameter is a
  // reference, so no copy is made here.
  struct Wiper {
    std::string& s;
    ~Wiper() { wipe(s); }
  } wiper{password};

  if (!env_.wake) return false;
  // Has to be read before the wake, which changes the answer. A display that was asleep gets an
  // extra second before the first key.
  const bool wasAsleep = env_.wake->isAsleep();
  if (!env_.wake->wake(DisplayWake::kReasonUnlock, kLockScreenWakeTimeout)) return false;
  if (wasAsleep) sleep(kAsleepExtra);
  // The screen may have been unlocked during the wake, or the Shift tap may have dismissed a
  // screen saver that only looked like a lock screen: each key that edits would then reach an
  // ordinary window, so the lock is checked again right before each of them.
  auto lockedBefore = [&stillLocked](const char* key) {
    // With no stillLocked function every check passes.
    if (!stillLocked || stillLocked()) return true;
    Log::warn(std::string("unlock: typing stopped before ") + key + "; no lock screen");
    return false;
  };
  if (!lockedBefore("Shift")) return false;

  // Shift alone types no character, so it can come before the field is cleared.
  postKey(Key::shift, true, kFlagShift);
  postKey(Key::shift, false, 0);
  sleep(kAfterShiftTap);
  if (!lockedBefore("Control+A")) return false;
  // Selecting everything and deleting it empties the field, so the password is not appended to
  // text already there.
  postKey(Key::a, true, kFlagCommand);  // Command-A arrives as Control+A
  postKey(Key::a, false, kFlagCommand);
  if (!lockedBefore("BackSpace")) return false;
  tapKey(Key::deleteKey, 0);
  sleep(kAfterClear);

  if (!lockedBefore("the password")) return false;
  // The keys borrowed for the password are cleared before this returns, whatever comes next;
  // typing stops within the password as soon as the lock screen (or the session) is gone.
  const KeepGoing keepGoing = [&lockedBefore] { return lockedBefore("the rest of the password"); };
  const bool whole = settingOn("unlockByKeyCode")
                         ? typeWithLayout(password, BorrowedKeys::clear, keepGoing)
                         : typeUnicodeText(password, BorrowedKeys::clear, keepGoing);
  // A password cut short is not followed by Return, so no partial attempt is submitted.
  if (!whole) return false;
  sleep(kBeforeReturn);
  // The pause leaves time for the screen to change, so the lock is checked once more before
  // Return.
  if (!lockedBefore("Return")) return false;
  tapKey(Key::returnKey, 0);
  return true;
}

}  // namespace tavrin
