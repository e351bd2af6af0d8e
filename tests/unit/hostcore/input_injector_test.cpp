/*
 * Runs an InputInjector against a fake backend and compares the exact list of events it posts. The
 * injector's sleeps and the pasteboard calls are written into that same list, so a test checks
 * their order against key and button events, not just their presence. A test calls the injector,
 * then take() hands over the list and empties it for the next step. Time for the injector is the
 * plain counter nowNs, which its own sleeps move forward, so no test waits for real. The lock
 * screen tests build on one shared prelude of events and append or cut what their case changes.
 */
#include "hostcore/input_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "hostcore/display_wake.h"
#include "hostcore/mac_keys.h"
#include "log_capture.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_display_power.h"
#include "platform/fake/fake_input_backend.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/settings_store.h"
#include "support/temp_home.h"

namespace tavrin {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using namespace MacKeys;
// NaN compares false with any number, so a range check written as "below the minimum or above the
// maximum" lets it through; infinity is caught by such a check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DisplayInfo display(uint32_t id, int32_t x, int32_t y, uint32_t w, uint32_t h, bool primary) {
  DisplayInfo d;
  d.id = id, d.x = x, d.y = y, d.width = w, d.height = h, d.primary = primary;
  return d;
}

// Writes its calls into the backend's event list before passing them on, which puts them in order
// with keys and sleeps. trace is followed without a null check, so it has to be set before the
// injector first uses the pasteboard; the fixture's constructor does that.
class RecordingPasteboard final : public FakePasteboard {
 public:
  // Two entries of different types, so a restore is logged as "restore 2" and a test can see that
  // the entry that isn't text comes back too.
  RecordingPasteboard() { contents = {{"text/plain", "earlier"}, {"image/png", "PNG"}}; }
  std::vector<std::string>* trace = nullptr;
  Contents save() override {
    trace->push_back("save");
    return FakePasteboard::save();
  }
  void putMarkedText(const std::string& text) override {
    trace->push_back("put " + text);
    FakePasteboard::putMarkedText(text);
  }
  void restore(const Contents& saved) override {
    // Only the number of entries is logged; a test that cares about their contents compares the
    // pasteboard itself.
    trace->push_back("restore " + std::to_string(saved.size()));
    FakePasteboard::restore(saved);
  }
};

// Two displays side by side: main 1920x1080 at the origin, a second 1280x1024 to its right.
class InputInjectorTest : public testing::Test {
 protected:
  // settings and wake are created before environment() runs, because it takes raw pointers out of
  // these two unique_ptrs; called earlier it would hand the injector null pointers.
  InputInjectorTest() {
    backend->displayList = {display(11, 0, 0, 1920, 1080, true),
                            display(12, 1920, 0, 1280, 1024, false)};
    settings = std::make_unique<SettingsStore>("com.tavrinremote.host",
                                               test::freshFolder("settings"));
    // Waits inside DisplayWake only advance the FakeClock and leave no event, so the "sleep"
    // entries in the list are the injector's own.
    wake = std::make_unique<DisplayWake>(power, activity, clock,
                                         [this](std::chrono::milliseconds ms) { clock.advance(ms); });
    pasteboard->trace = &backend->events;
    injector = std::make_unique<InputInjector>(backend, environment());
  }

  // The callbacks read layout and nowNs at the moment they are called, so a test can change either
  // after the injector has been built. They capture the fixture, which therefore has to outlive
  // the injector.
  InputInjector::Environment environment() {
    InputInjector::Environment env;
    // A sleep is logged and also moves the injector's time: 8 ms adds 8'000'000 to nowNs. Whatever
    // the injector measures with nowNs thus sees its own pauses.
    env.sleep = [this](std::chrono::milliseconds ms) {
      sleeps.push_back(int(ms.count()));
      backend->events.push_back("sleep " + std::to_string(ms.count()));
      nowNs += uint64_t(ms.count()) * 1'000'000;
    };
    env.nowNs = [this] { return nowNs; };
    env.settings = settings.get();
    env.currentLayout = [this] { return layout; };
    env.wake = wake.get();
    env.pasteboard = pasteboard;
    return env;
  }

  // Swaps an empty list into the same vector object, so the pasteboard's trace pointer to it stays
  // valid.
  std::vector<std::string> take() { return std::exchange(backend->events, {}); }

  std::shared_ptr<FakeInputBackend> backend = std::make_shared<FakeInputBackend>();
  std::shared_ptr<FakeDisplayPower> power = std::make_shared<FakeDisplayPower>();
  std::shared_ptr<FakeUserActivity> activity = std::make_shared<FakeUserActivity>();
  std::shared_ptr<RecordingPasteboard> pasteboard = std::make_shared<RecordingPasteboard>();
  FakeClock clock;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<DisplayWake> wake;
  // Empty until a test sets it, which stands for no known layout.
  std::optional<KeyLayoutInfo> layout;
  uint64_t nowNs = 5'000'000'000;
  std::vector<int> sleeps;
  // Declared last and so destroyed first, while the settings and wake objects it was given by raw
  // pointer still exist.
  std::unique_ptr<InputInjector> injector;
};

// The fake keeps reporting (500, 500) here, so the result shows which start was used. After 50 ms
// the move adds to the injector's own last point: 510 + 10 = 520. After a gap of exactly 100 ms
// that point is already too old, and 500 + 1 = 501 is posted.
TEST_F(InputInjectorTest, RelativeMovesContinueFromTheLastPostedPointWithin100ms) {
  backend->pointerFollowsMoves = false;
  backend->pointer = PointerPosition{500, 500};
  injector->moveRelative(10, 10);  // from the system pointer
  nowNs += 50'000'000;
  injector->moveRelative(10, 10);  // from (510, 510), although the system still says 500
  nowNs += 100'000'000;
  injector->moveRelative(1, 1);    // 100 ms later: from the system pointer again
  EXPECT_THAT(take(), ElementsAre("move 510,510", "move 520,520", "move 501,501"));
}

// The last row or column of an area is its size minus one: 1079 for the main display, 1023 for the
// second, 1919 for the confining rectangle. A target on some display passes as it is, one on no
// display is pulled back to the display the move started from, and a confining rectangle overrides
// both.
TEST_F(InputInjectorTest, RelativeMovesAreHeldToTheDisplays) {
  struct Case {
    const char* what;
    PointerPosition from;
    double dx, dy;
    // Left empty, the displays themselves are the limit.
    std::optional<InputInjector::Rect> confine;
    const char* expected;
  } cases[] = {
      {"beyond the outer left edge", {10, 10}, -50, 0, {}, "move 0,10"},
      {"below the main display", {100, 1000}, 0, 500, {}, "move 100,1079"},
      // The second display is shorter: below it lies a gap, held to the starting display.
      {"into the gap below the second display", {2000, 1000}, 0, 40, {}, "move 2000,1023"},
      {"onto the other display, unclamped", {1900, 100}, 100, 0, {}, "move 2000,100"},
      {"confined although another display holds the target", {1900, 100}, 100, 0,
       InputInjector::Rect{0, 0, 1920, 1080}, "move 1919,100"},
      {"confined on the minimum edges", {5, 5}, -10, -10, InputInjector::Rect{0, 0, 1920, 1080},
       "move 0,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One second is past the 100 ms in which a move continues from the last posted point; without
    // it a case would start where the previous one ended and not at c.from.
    nowNs += 1'000'000'000;  // no continuation between cases
    backend->pointer = c.from;
    // Assigned in each round, also when empty, so that a rectangle from an earlier case can't stay
    // in force.
    injector->confine = c.confine;
    injector->moveRelative(c.dx, c.dy);
    EXPECT_THAT(take(), ElementsAre(c.expected));
  }
}

// The fraction is scaled by the display's size and added to its origin: 1920 + 1.0 * 1280 = 3200,
// and 1920 + 1.5 * 1280 = 3840 with 0.25 * 1024 = 256. Neither the display's edge nor the small
// confining rectangle set first holds these points back, unlike relative moves.
TEST_F(InputInjectorTest, NormalizedMovesUseTheDisplayBoundsUnclamped) {
  injector->confine = InputInjector::Rect{0, 0, 100, 100};
  injector->moveNormalized(0.5, 0.5, 0);      // display 0: the main display
  injector->moveNormalized(1.0, 0.0, 12);     // exactly on the maximum x edge
  injector->moveNormalized(1.5, 0.25, 12);    // half a display beyond it
  injector->moveNormalized(0.5, 0.5, 999);    // unknown display: dropped
  EXPECT_THAT(take(), ElementsAre("move 960,540", "move 3200,0", "move 3840,256"));
}

// Converting a double to an integer type that can't hold it is undefined in C++, so such values
// have to be dropped while they are still doubles. Being finite is not enough: 1e300 and 1e18 are
// finite and dropped too.
TEST_F(InputInjectorTest, UnusableDeviceNumbersAreDroppedBeforeConversion) {
  injector->moveRelative(kNaN, 1);
  injector->moveRelative(1, kInf);
  injector->moveRelative(1e300, 0);
  injector->moveRelative(-1e18, 0);
  injector->moveNormalized(kNaN, 0.5, 0);
  injector->moveNormalized(0.5, -kInf, 0);
  injector->moveNormalized(1e12, 0.5, 0);
  injector->moveAbsolute({kNaN, 0});
  injector->scroll(kNaN, 0);
  injector->scroll(0, -kInf);
  injector->scroll(0, 1e300);
  // This is 2^32 and is dropped, while 1e9 in the scroll test further down is accepted and capped.
  injector->scroll(4294967296.0, 0);
  // Cut to 16 bits, 65536 would become 0, which is the code of a real key, so the range has to be
  // checked before narrowing.
  injector->key(65536, true, 0);
  // The Shift of a dropped key isn't pressed either, or it would show up in the list.
  injector->key(0xFFFFFFFF, true, kFlagShift);
  EXPECT_THAT(take(), IsEmpty());
  EXPECT_THAT(injector->pressedKeys(), IsEmpty());
}

// The incoming numbers put the right button at 1 and the middle one at 2, while X has them at 3
// and 2. Unknown numbers fall back to button 1; passing 5 straight through would be a wheel step
// in X.
TEST_F(InputInjectorTest, ButtonNumbersMapToXButtons) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "button 1 down"}, {1, "button 3 down"}, {2, "button 2 down"},
      {5, "button 1 down"}, {-1, "button 1 down"}};
  for (const auto& [button, expected] : cases) {
    SCOPED_TRACE(button);
    injector->button(button, true, 0, 0);
    EXPECT_THAT(take(), ElementsAre(expected));
    // Lets the button go and throws that event away, so the next case starts with nothing held and
    // an empty list.
    injector->releaseAll();
    take();
  }
}

// Command is posted as key 29, Control's position. It goes down before the button and up after it,
// and the release call carries no flags, so the injector has to remember them from the press.
// Without that, the drag would go on as a plain one.
TEST_F(InputInjectorTest, PressFlagsAreHeldThroughTheDragAndReleasedWithTheButton) {
  injector->button(0, true, 1, kFlagCommand);
  injector->moveRelative(30, 0);
  injector->button(0, false, 1, 0);
  injector->button(0, true, 1, 0);  // the next press carries no Control
  injector->button(0, false, 1, 0);
  EXPECT_THAT(take(), ElementsAre("key 29 down", "button 1 down", "move 30,0", "button 1 up",
                                  "key 29 up", "button 1 down", "button 1 up"));
}

TEST_F(InputInjectorTest, ReleaseFlagsAddToTheCarriedOnes) {
  injector->button(1, true, 1, kFlagOption);
  // Flags passed with the release are joined to the remembered ones and don't replace them:
  // Option's key 56 isn't let go early although this call doesn't name it.
  injector->button(1, false, 1, kFlagShift);
  // Alt stays held from the press; Shift is added just around the release.
  EXPECT_THAT(take(), ElementsAre("key 56 down", "button 3 down", "key 42 down", "button 3 up",
                                  "key 42 up", "key 56 up"));
}

// The setting is looked up on each button call, so turning it on between press and release affects
// the release at once. In the logged line, received is what this call passed, Shift alone, while
// posted also has the Command flag carried over from the press: 0x20000 + 0x100000 = 0x120000.
TEST_F(InputInjectorTest, ButtonLogLineWhenTheSettingIsOn) {
  test::LogCapture log;
  injector->button(0, true, 1, kFlagCommand);
  EXPECT_EQ(log.text().find("mouse button host"), std::string::npos);
  settings->set("qaMouseButtonLog", true);
  injector->button(0, false, 1, kFlagShift);
  EXPECT_NE(log.text().find("mouse button host: button=0 down=false received=0x20000 "
                            "source=0x40000 posted=0x120000"),
            std::string::npos)
      << log.text();
}

// Codes go in as Mac key codes and come out as evdev positions: 0 becomes 30, 12 becomes 16.
// Modifiers are borrowed around the single event only, so 42 goes up right after 30 went down,
// while 30 stays held. Control and Command share position 29, which is pressed once when both
// flags are set. A modifier key isn't wrapped in its own flag.
TEST_F(InputInjectorTest, KeysLandOnTheirPositionsWithTheirFlagsAsModifiers) {
  struct Case {
    uint16_t code;
    uint64_t flags;
    std::vector<std::string> down;
  } cases[] = {
      {0, 0, {"key 30 down"}},
      {0, kFlagShift, {"key 42 down", "key 30 down", "key 42 up"}},
      {0, kFlagCommand, {"key 29 down", "key 30 down", "key 29 up"}},
      {0, kFlagControl | kFlagCommand, {"key 29 down", "key 30 down", "key 29 up"}},
      {12, kFlagOption, {"key 56 down", "key 16 down", "key 56 up"}},
      {125, 0, {"key 108 down"}},            // arrows: their Fn and keypad flags press nothing
      {63, kFlagFn, {"key 194 down"}},       // Fn lands on F24's position
      {105, 0, {"key 183 down"}},            // F13
      {55, kFlagCommand, {"key 29 down"}},   // Command itself is Control
      {52, 0, {}},                           // no key at this code
      {200, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    injector->key(c.code, true, c.flags);
    EXPECT_EQ(take(), c.down);
    // Keys pressed by a case stay down; they are released and the events discarded, or the next
    // case would find its modifiers or keys already held.
    injector->releaseAll();
    take();
  }
}

// A modifier held by its own key is not borrowed again for A. Borrowing would end with 42 going up
// after A, and Shift would be lost while the user still holds it.
TEST_F(InputInjectorTest, HeldModifierKeysAreNotPressedTwice) {
  injector->key(Key::shift, true, kFlagShift);
  injector->key(Key::a, true, kFlagShift);
  injector->key(Key::a, false, kFlagShift);
  injector->key(Key::shift, false, 0);
  EXPECT_THAT(take(), ElementsAre("key 42 down", "key 30 down", "key 30 up", "key 42 up"));
  // A release of a key never pressed is posted and changes nothing held.
  injector->key(Key::u, false, 0);
  EXPECT_THAT(take(), ElementsAre("key 22 up"));
  EXPECT_THAT(injector->pressedKeys(), IsEmpty());
}

// Both keys land on position 29. The second press posts nothing, and the first release posts
// nothing because the other key still needs the position; only the last release lets it go.
// Releasing it at the first one would break a Command shortcut in progress.
TEST_F(InputInjectorTest, CommandAndControlShareControlUntilBothAreUp) {
  injector->key(59, true, kFlagControl);                 // Control
  injector->key(55, true, kFlagControl | kFlagCommand);  // Command
  injector->key(59, false, kFlagCommand);
  EXPECT_THAT(take(), ElementsAre("key 29 down"));
  injector->key(55, false, 0);
  EXPECT_THAT(take(), ElementsAre("key 29 up"));
}

// With nothing held, no event is posted and no line is logged, so the call can be repeated freely.
TEST_F(InputInjectorTest, ReleaseAllReleasesKeysInOrderThenButtons) {
  test::LogCapture log;
  injector->releaseAll();
  EXPECT_THAT(take(), IsEmpty());
  EXPECT_EQ(log.text().find("input released"), std::string::npos);

  injector->key(12, true, 0);
  injector->key(0, true, 0);
  injector->key(Key::shift, true, kFlagShift);
  injector->button(0, true, 1, kFlagCommand);
  take();
  injector->releaseAll();
  // Keys go up in the order of their Mac codes, 0 then 12, although 12 was pressed first and has
  // the lower evdev position. Buttons follow, and position 29, borrowed by the button press, is
  // let go after its button.
  EXPECT_THAT(take(), ElementsAre("key 30 up", "key 16 up", "key 42 up", "button 1 up",
                                  "key 29 up"));
  EXPECT_THAT(injector->pressedKeys(), IsEmpty());
  // The count of three covers keys pressed by key() and leaves out position 29, which was only
  // borrowed for the button.
  EXPECT_NE(log.text().find("input released: keys=3 buttons=1"), std::string::npos);
  injector->button(0, true, 1, 0);  // nothing of the old flags remains
  EXPECT_THAT(take(), ElementsAre("button 1 down"));
}

// Ten pixels make one step, and a step is a down and up pair of an X wheel button: 4 up, 5 down, 7
// right. The remainder waits for the next call in the same direction: -25 gives two steps, and the
// 5 left over plus 5 more give a third. When the direction flips it must go: with the one pixel
// kept, -10 would come to -9 and post no step.
TEST_F(InputInjectorTest, ScrollTurnsPixelsIntoWheelSteps) {
  injector->scroll(0, 30);      // up 3 steps
  injector->scroll(-25, 0);     // right 2 steps, 5 pixels carried
  injector->scroll(-5, 0);      // the carried 5 make one more
  injector->scroll(0, 0.5);     // rounds to one pixel: no step yet
  injector->scroll(0, -10);     // direction flips: the carried pixel is dropped
  EXPECT_THAT(take(), ElementsAre("button 4 down", "button 4 up", "button 4 down", "button 4 up",
                                  "button 4 down", "button 4 up", "button 7 down", "button 7 up",
                                  "button 7 down", "button 7 up", "button 7 down", "button 7 up",
                                  "button 5 down", "button 5 up"));
  injector->scroll(0, 1e9);  // finite but enormous: capped
  // Two events per step, hence twice the cap.
  EXPECT_EQ(take().size(), size_t(2 * InputInjector::kMaxScrollStepsPerCall));
}

// The key is held for 8 ms, and another 12 ms pass after it goes up, so whatever is sent next
// can't follow sooner. The same pair of pauses appears in the paste and lock screen sequences.
TEST_F(InputInjectorTest, TapKeyHoldsAndPausesTheQueue) {
  injector->tapKey(Key::escape, 0);
  EXPECT_THAT(take(), ElementsAre("key 1 down", "sleep 8", "key 1 up", "sleep 12"));
}

// "type ..." of the fake for a text: its code points, in order.
std::string typed(const std::u32string& text) {
  std::string event = "type";
  for (char32_t cp : text) {
    // At least four hex digits, as in U+00E9, and five for U+1F600. Even a full 32-bit value takes
    // 11 characters and the terminator, so the buffer can't cut it.
    char hex[16];
    std::snprintf(hex, sizeof hex, " U+%04X", unsigned(cp));
    event += hex;
  }
  return event;
}

// A chunk is followed by 4 ms, and the whole text by one 50 ms pause and the finishing call. The
// limit counts UTF-16 units, not bytes or characters: the first text is 10 bytes, 6 characters and
// 7 units.
TEST_F(InputInjectorTest, TextIsTypedInChunksOfTwentyUtf16UnitsWithAPauseAfterEach) {
  injector->typeUnicode("h\xC3\xA9llo\xF0\x9F\x98\x80", true);
  EXPECT_THAT(take(), ElementsAre(typed(U"h\u00e9llo\U0001F600"), "sleep 4", "sleep 50", "finish typing"));

  // 45 units: 20, 20 and 5.
  const std::u32string ascii(45, U'x');
  injector->typeUnicode(std::string(45, 'x'), false);
  EXPECT_THAT(take(), ElementsAre(typed(ascii.substr(0, 20)), "sleep 4", typed(ascii.substr(20, 20)), "sleep 4",
                                  typed(ascii.substr(40)), "sleep 4", "sleep 50", "finish typing"));

  // A surrogate pair that would straddle the 20-unit end starts the next chunk.
  injector->typeUnicode(std::string(19, 'a') + "\xF0\x9F\x98\x80", false);
  EXPECT_THAT(take(), ElementsAre(typed(std::u32string(19, U'a')), "sleep 4", typed(U"\U0001F600"), "sleep 4",
                                  "sleep 50", "finish typing"));

  // Line breaks and tabs are their keys; CR LF is one Return, also across a chunk end.
  injector->typeUnicode("a\r\nb\tc\x01", false);
  EXPECT_THAT(take(), ElementsAre("type U+0061", "key 28 down", "key 28 up", "type U+0062", "key 15 down",
                                  "key 15 up", "type U+0063", "sleep 4", "sleep 50", "finish typing"));
  // The CR would be unit 20 and the LF unit 21. The pair moves to the next chunk as a whole, since
  // splitting it would press Return twice.
  injector->typeUnicode(std::string(19, 'a') + "\r\nb", false);
  EXPECT_THAT(take(), ElementsAre(typed(std::u32string(19, U'a')), "sleep 4", "key 28 down", "key 28 up",
                                  "type U+0062", "sleep 4", "sleep 50", "finish typing"));
  // Empty text posts nothing at all, not even the final pause and finishing call.
  injector->typeUnicode("", true);
  EXPECT_THAT(take(), IsEmpty());
}

KeyLayoutInfo usLayout() {
  KeyLayoutInfo info;
  info.sourceID = "xkb:us";
  // Each entry is a Mac code, its plain text and its text with Shift. "+" appears twice, on 24
  // with Shift and on 69 without, so that a test can tell which one is chosen; "é" is missing to
  // force the fallback.
  info.labels = {{0, "a", "A"}, {18, "1", "!"}, {24, "=", "+"}, {69, "+", "+"}};
  return info;
}

// A character is looked up in the layout and pressed as its key, with 15 ms after it. One the
// layout lacks goes out as a code point with its usual 4 ms first. The final 50 ms and finishing
// call belong to that fallback; typing that stays on the layout's keys ends without them.
TEST_F(InputInjectorTest, KeyCodeTypingUsesTheLayoutsKeys) {
  layout = usLayout();
  injector->typeByKeyCode("A+\xC3\xA9");
  EXPECT_THAT(take(),
              ElementsAre(
                  // "A": Shift around key 0
                  "key 42 down", "key 30 down", "key 30 up", "key 42 up", "sleep 15",
                  // "+": key 24 with Shift wins over the keypad's unshifted 69 (lower code)
                  "key 42 down", "key 13 down", "key 13 up", "key 42 up", "sleep 15",
                  // "é" is on no key: typed as a code point
                  "type U+00E9", "sleep 4", "sleep 15", "sleep 50", "finish typing"));
}

// The old contents are saved before the new text is put, as putting it replaces them. Control is
// borrowed separately for the press and the release of V, so position 29 goes down twice. The
// restore comes 300 ms after the tap, because the receiving program reads the pasteboard in its
// own time and would otherwise get the old contents.
TEST_F(InputInjectorTest, PasteSavesPutsPressesControlVAndRestores) {
  injector->pasteText("secret text");
  EXPECT_THAT(take(), ElementsAre("save", "put secret text", "key 29 down", "key 47 down",
                                  "key 29 up", "sleep 8", "key 29 down", "key 47 up", "key 29 up",
                                  "sleep 12", "sleep 300", "restore 2"));
  // The event list shows only how many entries were restored, so their contents are compared here.
  EXPECT_EQ(pasteboard->contents,
            (Pasteboard::Contents{{"text/plain", "earlier"}, {"image/png", "PNG"}}));
}

std::vector<std::string> lockScreenPrelude() {
  // Three groups: the Shift tap with its 400 ms (3 events), Control+A (6), BackSpace with its
  // pauses (5). Selecting everything and deleting it empties the field. Another test cuts this
  // list at 3 and 9 events, so a change here has to be carried over there.
  return {"key 42 down", "key 42 up", "sleep 400", "key 29 down", "key 30 down", "key 29 up",
          "key 29 down", "key 30 up", "key 29 up", "key 14 down", "sleep 8", "key 14 up",
          "sleep 12", "sleep 50"};
}

TEST_F(InputInjectorTest, LockScreenTypingClearsTheFieldTypesAndPressesReturn) {
  std::string password = "pw";
  EXPECT_TRUE(injector->typeIntoLockScreen(std::move(password)));
  // The caller's string is looked at after the move because nothing of the password may remain in
  // it.
  EXPECT_TRUE(password.empty());
  auto expected = lockScreenPrelude();
  // Same pauses as ordinary typing, but ended by the finishing call for secrets. It comes before
  // the 80 ms pause and Return.
  for (const char* e : {"type U+0070 U+0077", "sleep 4", "sleep 50", "finish secret typing",
                        "sleep 80", "key 28 down", "sleep 8", "key 28 up", "sleep 12"})
    expected.push_back(e);
  EXPECT_EQ(take(), expected);
  EXPECT_THAT(activity->reasons, ElementsAre(DisplayWake::kReasonUnlock));

  // Through the layout's keys, a character the layout lacks still borrows a key, and the
  // password's borrowed keys are given back before Return.
  settings->set("unlockByKeyCode", true);
  layout = usLayout();
  EXPECT_TRUE(injector->typeIntoLockScreen("a\xC3\xA9"));
  expected = lockScreenPrelude();
  for (const char* e : {"key 30 down", "key 30 up", "sleep 15", "type U+00E9", "sleep 4", "sleep 15",
                        "sleep 50", "finish secret typing", "sleep 80", "key 28 down", "sleep 8",
                        "key 28 up", "sleep 12"})
    expected.push_back(e);
  EXPECT_EQ(take(), expected);
}

// Compared with a display that was awake, only one event is new: a sleep of 1000 ms in front of
// the prelude. It is checked and removed, and the rest has to match the usual sequence.
TEST_F(InputInjectorTest, LockScreenTypingWaitsLongerAfterASleepingDisplay) {
  power->asleep = true;
  power->wakesAfterChecks = 2;
  settings->set("unlockByKeyCode", true);
  layout = usLayout();
  EXPECT_TRUE(injector->typeIntoLockScreen("a"));
  auto events = take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "sleep 1000");
  events.erase(events.begin());
  auto expected = lockScreenPrelude();
  // "a" is on the layout, so no code point is typed and there is no finishing call before Return.
  for (const char* e : {"key 30 down", "key 30 up", "sleep 15", "sleep 80", "key 28 down",
                        "sleep 8", "key 28 up", "sleep 12"})
    expected.push_back(e);
  EXPECT_EQ(events, expected);
}

// Two ways to stop before the first key: the display doesn't wake, or the caller's check says the
// lock is gone. In both cases the call returns false, posts nothing and still empties the
// password.
TEST_F(InputInjectorTest, LockScreenTypingStopsWhenTheDisplayStaysAsleepOrTheLockIsGone) {
  power->asleep = true;  // never wakes
  std::string password = "hunter2";
  test::LogCapture log;
  EXPECT_FALSE(injector->typeIntoLockScreen(std::move(password)));
  EXPECT_TRUE(password.empty());
  EXPECT_THAT(take(), IsEmpty());

  // Unlocked during the wake: not even the clearing keys are sent (they would empty an
  // ordinary window's text).
  power->asleep = false;
  password = "hunter2";
  int checks = 0;
  EXPECT_FALSE(injector->typeIntoLockScreen(std::move(password), [&] {
    ++checks;
    return false;
  }));
  // The check comes once before the Shift tap, and its false ends the call without asking again.
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(password.empty());
  EXPECT_THAT(take(), IsEmpty());

  // The log was captured over both calls, so neither way of stopping may write the password to it.
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
}

// The check runs five times on the way: before the Shift tap, Control+A, BackSpace, the password
// and Return. Each case lets one of the last four fail and expects the events up to that step and
// nothing more. The 400 ms after the Shift tap lie before the second check, so a lock screen that
// goes away in that time is noticed.
TEST_F(InputInjectorTest, LockScreenTypingStopsRightBeforeTheFirstEditingKeyAfterTheLockWent) {
  // The Shift tap may dismiss a screen saver that only looked like a lock screen: each key
  // that edits is sent only after one more check.
  const auto prelude = lockScreenPrelude();
  auto firstOfPrelude = [&](size_t n) {
    return std::vector<std::string>(prelude.begin(), prelude.begin() + n);
  };
  auto throughPassword = prelude;
  for (const char* e : {"type U+0070 U+0077", "sleep 4", "sleep 50", "finish secret typing", "sleep 80"})
    throughPassword.push_back(e);
  struct Case {
    const char* before;
    // Counted from 1: with 3, the first two checks return true and the third false.
    int failingCheck;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"Control+A", 2, firstOfPrelude(3)},
      {"BackSpace", 3, firstOfPrelude(9)},
      {"the password", 4, prelude},
      {"Return", 5, throughPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    test::LogCapture log;
    std::string password = "pw";
    int checks = 0;
    EXPECT_FALSE(injector->typeIntoLockScreen(std::move(password),
                                              [&] { return ++checks < c.failingCheck; }));
    EXPECT_EQ(checks, c.failingCheck);
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(take(), c.sent);
    EXPECT_NE(log.text().find(std::string("unlock: typing stopped before ") + c.before),
              std::string::npos)
        << log.text();
  }
}

// The lock screen (or the session, or the host) can go while the password is being typed:
// typing stops between its chunks, the keys borrowed so far are cleared, and Return never comes.
TEST_F(InputInjectorTest, LockScreenTypingStopsWithinThePasswordAndClearsWhatItBorrowed) {
  // Twenty "é" are twenty UTF-16 units and so exactly one full chunk.
  std::string chunk;
  for (int i = 0; i < 20; ++i) chunk += " U+00E9";
  const std::string firstChunk = "type" + chunk;
  struct Case {
    const char* name;
    bool byKeyCode;
    std::vector<std::string> typed;  // after the prelude
  };
  const Case cases[] = {
      {"Unicode events, chunk by chunk", false,
       {firstChunk, "sleep 4", "sleep 50", "finish secret typing"}},
      {"the layout's keys, character by character", true,
       {"type U+00E9", "sleep 4", "sleep 15", "sleep 50", "finish secret typing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->set("unlockByKeyCode", c.byKeyCode);
    layout = usLayout();
    std::string password;
    // 50 units make chunks of 20, 20 and 10, so there is text left when the check fails. With key
    // codes the check comes after each character, and as "é" is on no key, one code point goes out
    // before typing stops.
    for (int i = 0; i < 50; ++i) password += "\xC3\xA9";
    int checks = 0;
    test::LogCapture log;
    // Four checks lead up to the password; the fifth comes within it.
    EXPECT_FALSE(injector->typeIntoLockScreen(std::move(password), [&] { return ++checks < 5; }));
    EXPECT_EQ(checks, 5);
    EXPECT_TRUE(password.empty());
    auto expected = lockScreenPrelude();
    expected.insert(expected.end(), c.typed.begin(), c.typed.end());
    EXPECT_EQ(take(), expected);
    EXPECT_NE(log.text().find("unlock: typing stopped before the rest of the password"),
              std::string::npos) << log.text();
  }
}

}  // namespace
}  // namespace tavrin
