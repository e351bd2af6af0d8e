// Input injection and keyboard labels against a real X server (Xvfb), observed from another
// X client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// xcb/xkb.h names a field "explicit", which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "hostcore/display_wake.h"
#include "hostcore/input_injector.h"
#include "hostcore/key_layout.h"
#include "hostcore/mac_keys.h"
#include "platform/utf8.h"
#include "platform/linux/x_display_power.h"
#include "platform/linux/x_input_backend.h"
#include "platform/linux/x_keyboard_map.h"
#include "x_observer.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using namespace MacKeys;
using test::ObservedEvent;

constexpr uint16_t kControlMask = XCB_MOD_MASK_CONTROL;
constexpr uint16_t kButton1Mask = XCB_BUTTON_MASK_1;
constexpr uint8_t kShiftKeycode = 42 + 8;
constexpr uint8_t kControlKeycode = 29 + 8;

bool runs(const std::string& command) { return std::system(command.c_str()) == 0; }

// Locks the core keyboard's layout group (0 is the first), as a layout switch does.
bool lockGroup(uint8_t group) {
  auto conn = XConnection::open();
  if (!conn || !xkb_x11_setup_xkb_extension(conn->get(), 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                            nullptr, nullptr, nullptr, nullptr))
    return false;
  return !xcb_request_check(conn->get(), xcb_xkb_latch_lock_state_checked(
                                             conn->get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
}

class InputX : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runs("setxkbmap us")) << "no X server with XKB";
    backend = XInputBackend::open(nullptr, mappedEvdevCodes());
    ASSERT_TRUE(backend);
    observer = std::make_unique<test::XObserver>();
    injector = std::make_unique<InputInjector>(backend);
    settle();
    observer->clear();
  }
  void TearDown() override {
    if (injector) injector->releaseAll();
  }
  // Waits until the server has processed the injected input and the observer has seen it.
  void settle() {
    backend->sync();
    ASSERT_TRUE(observer->catchUp());
  }
  // Checks that a keycode got a new symbol only once its last tap, as the observer saw it, was
  // the reuse gap old, in server time (a few milliseconds of slack for a coarse server clock);
  // returns how many changes of a tapped keycode there were.
  int expectNoKeyChangesSoonAfterItsTap() {
    const auto events = observer->events();
    const uint32_t gapMs = uint32_t(XInputBackend::kKeycodeReuseGap.count()) - 5;
    int changed = 0;
    for (const auto& change : observer->keymapChanges()) {
      for (int keycode = change.first; keycode < change.first + change.count; ++keycode) {
        std::optional<uint32_t> lastTap;
        for (size_t i = 0; i < change.after; ++i)
          if (events[i].type == XCB_KEY_PRESS && events[i].detail == keycode) lastTap = events[i].time;
        if (!lastTap) continue;
        ++changed;
        EXPECT_GE(change.time - *lastTap, gapMs) << "keycode " << keycode;
      }
    }
    return changed;
  }
  static auto count(uint8_t type, uint8_t detail) {
    return [=](const std::vector<ObservedEvent>& events) {
      return std::count_if(events.begin(), events.end(),
                           [&](const auto& e) { return e.type == type && e.detail == detail; });
    };
  }

  std::shared_ptr<XInputBackend> backend;
  std::unique_ptr<test::XObserver> observer;
  std::unique_ptr<InputInjector> injector;
};

TEST_F(InputX, TrustedWhenTheServerHasXTest) {
  EXPECT_TRUE(InputInjector::isTrusted(false));
  const std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", ":999", 1);  // no server there
  EXPECT_FALSE(InputInjector::isTrusted(true));
  setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(InputX, AbsoluteMovesLandOnThePixel) {
  injector->moveNormalized(0.25, 0.5, 0);
  settle();
  EXPECT_EQ(observer->pointer(), std::pair(480, 540));
  EXPECT_TRUE(observer->waitFor([](const auto& events) {
    return !events.empty() && events.back().type == XCB_MOTION_NOTIFY &&
           events.back().rootX == 480 && events.back().rootY == 540;
  }));
}

TEST_F(InputX, RelativeMovesAddUpAndClamp) {
  injector->moveNormalized(0, 0, 0);
  injector->moveRelative(100, 100);
  for (int i = 0; i < 3; ++i) injector->moveRelative(10.4, 5);
  settle();
  EXPECT_EQ(observer->pointer(), std::pair(131, 115));
  injector->moveRelative(-10000, 0);
  settle();
  EXPECT_EQ(observer->pointer(), std::pair(0, 115));
  injector->moveRelative(0, 1e5);
  settle();
  EXPECT_EQ(observer->pointer(), std::pair(0, 1079));
}

TEST_F(InputX, ButtonsMapAndScrollReachesTheWindow) {
  injector->moveNormalized(0.5, 0.5, 0);
  injector->button(1, true, 1, 0);  // Mac right
  injector->button(1, false, 1, 0);
  injector->button(2, true, 1, 0);  // third
  injector->button(2, false, 1, 0);
  injector->scroll(0, 30);          // three steps up
  injector->scroll(-20, 0);         // two steps right
  EXPECT_TRUE(observer->waitFor([&](const auto& events) {
    return count(XCB_BUTTON_PRESS, 3)(events) == 1 && count(XCB_BUTTON_RELEASE, 3)(events) == 1 &&
           count(XCB_BUTTON_PRESS, 2)(events) == 1 && count(XCB_BUTTON_PRESS, 4)(events) == 3 &&
           count(XCB_BUTTON_PRESS, 7)(events) == 2;
  }));
  EXPECT_EQ(count(XCB_BUTTON_PRESS, 1)(observer->events()), 0);
}

TEST_F(InputX, CommandPressHoldsControlThroughTheDrag) {
  injector->moveNormalized(0.1, 0.1, 0);
  settle();
  observer->clear();
  injector->button(0, true, 1, kFlagCommand);
  injector->moveRelative(40, 0);
  injector->button(0, false, 1, 0);
  settle();
  injector->moveRelative(5, 0);
  ASSERT_TRUE(observer->waitFor([&](const auto& events) {
    return count(XCB_KEY_RELEASE, kControlKeycode)(events) == 1 &&
           !events.empty() && events.back().type == XCB_MOTION_NOTIFY;
  }));
  const auto events = observer->events();
  auto find = [&](uint8_t type, uint8_t detail) {
    return std::find_if(events.begin(), events.end(),
                        [&](const auto& e) { return e.type == type && e.detail == detail; });
  };
  const auto press = find(XCB_BUTTON_PRESS, 1);
  const auto release = find(XCB_BUTTON_RELEASE, 1);
  const auto controlUp = find(XCB_KEY_RELEASE, kControlKeycode);
  ASSERT_NE(press, events.end());
  ASSERT_NE(release, events.end());
  EXPECT_TRUE(press->state & kControlMask);
  const auto drag = std::find_if(press, release, [](const auto& e) { return e.type == XCB_MOTION_NOTIFY; });
  ASSERT_NE(drag, release);
  EXPECT_EQ(drag->state & (kControlMask | kButton1Mask), kControlMask | kButton1Mask);
  EXPECT_TRUE(release->state & kControlMask);
  EXPECT_GT(controlUp, release);
  EXPECT_FALSE(events.back().state & kControlMask);
  EXPECT_FALSE(observer->keyIsDown(kControlKeycode));
}

TEST_F(InputX, KeyWithShiftTypesCapitalAndReleaseAllLetsShiftGo) {
  injector->key(Key::a, true, kFlagShift);
  injector->key(Key::a, false, kFlagShift);
  EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText() == "A"; }))
      << observer->typedText();

  injector->key(Key::shift, true, kFlagShift);
  settle();
  observer->clear();
  EXPECT_TRUE(observer->keyIsDown(kShiftKeycode));
  injector->releaseAll();
  settle();
  EXPECT_FALSE(observer->keyIsDown(kShiftKeycode));
  // The observer's events come on its own connection: wait for the release to reach it.
  EXPECT_TRUE(observer->waitFor(
      [&](const auto& events) { return count(XCB_KEY_RELEASE, kShiftKeycode)(events) >= 1; }));
  settle();
  EXPECT_EQ(count(XCB_KEY_RELEASE, kShiftKeycode)(observer->events()), 1);
}

TEST_F(InputX, TextArrivesAsExactlyItsCodePoints) {
  const std::string text = "h\xC3\xA9llo\xF0\x9F\x98\x80";  // héllo😀
  injector->typeUnicode(text, true);
  EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText() == text; }))
      << observer->typedText();
  // Long texts reuse the borrowed keycodes without mixing them up.
  observer->clear();
  std::string longText;
  for (int i = 0; i < 3; ++i) longText += "The quick brown fox jumps over the lazy dog. ";
  injector->typeUnicode(longText, false);
  EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText() == longText; }))
      << observer->typedText();
  // Afterwards the layout types as before.
  observer->clear();
  injector->tapKey(Key::a, 0);
  EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText() == "a"; }));
}

TEST_F(InputX, AThousandMixedCharactersArriveCompleteAndInOrderUnderEveryLayout) {
  const std::string text = test::mixedText(1000);
  // The keys each layout has are typed through them; everything else through borrowed keys.
  for (const char* layout : {"us", "de", "jp"}) {
    SCOPED_TRACE(layout);
    ASSERT_TRUE(runs(std::string("setxkbmap ") + layout));
    settle();
    observer->clear();
    injector->typeUnicode(text, false);
    EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText().size() >= text.size(); }, 60s));
    EXPECT_EQ(observer->typedText(), text);
  }
  ASSERT_TRUE(runs("setxkbmap us"));
}

TEST_F(InputX, MoreCharactersThanSpareKeysArriveAndNoKeyChangesSoonAfterItsTap) {
  // Forty kana, twice over: far more than the spare keycodes, in the order that reuses most.
  std::string text;
  for (int round = 0; round < 2; ++round)
    for (char32_t cp = 0x3041; cp < 0x3041 + 40; ++cp) text += Utf8::encode(cp);
  injector->typeUnicode(text, false);
  EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText().size() >= text.size(); }));
  EXPECT_EQ(observer->typedText(), text);

  EXPECT_GT(expectNoKeyChangesSoonAfterItsTap(), 0) << "the text reused no keycode";
}

TEST_F(InputX, TextTypedWhileTheDeviceHoldsShiftKeepsItsCase) {
  // A held modifier would change what the layout's own keys type: borrowed keys are used.
  injector->key(Key::shift, true, kFlagShift);
  const std::string text = "abc ABC 1!";
  injector->typeUnicode(text, false);
  EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText() == text; }))
      << observer->typedText();
  injector->key(Key::shift, false, 0);
}

// Lock-screen typing through the same backend, with a real display wake.
class LockScreenX : public InputX {
 protected:
  void SetUp() override {
    InputX::SetUp();
    power = XDisplayPower::open();
    ASSERT_TRUE(power);
    wake = std::make_unique<DisplayWake>(power, nullptr);
    InputInjector::Environment env;
    env.wake = wake.get();
    lockTyper = std::make_unique<InputInjector>(backend, env);
  }

  std::shared_ptr<XDisplayPower> power;
  std::unique_ptr<DisplayWake> wake;
  std::unique_ptr<InputInjector> lockTyper;
};

TEST_F(LockScreenX, TypingClearsTheFieldThenTypesThePasswordAndReturn) {
  int checks = 0;
  EXPECT_TRUE(lockTyper->typeIntoLockScreen("p\xC3\xA4ss", [&] { return ++checks > 0; }));
  EXPECT_EQ(checks, 5);  // after the wake and before Control+A, BackSpace, the password, Return
  // Control+A, BackSpace, the password, Return, as a text field sees them.
  const std::string expected = "\x01\bp\xC3\xA4ss\r";
  EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText() == expected; }))
      << observer->typedText();
  EXPECT_FALSE(observer->keyIsDown(kControlKeycode));
  EXPECT_FALSE(observer->keyIsDown(kShiftKeycode));
}

TEST_F(LockScreenX, PasswordLeavesNoCharacterOnTheKeysItBorrowed) {
  // "é" is on no key of the US layout. With the second layout group active every character
  // goes through borrowed keys, "p" and "1" too.
  struct Case {
    const char* name;
    const char* layout;
    uint8_t group;
    int failingCheck;  // 0: none; 5: the lock went away before Return
  };
  const Case cases[] = {
      {"typed with Return", "us", 0, 0},
      {"stopped before Return", "us", 0, 5},
      {"second group active", "us,de", 1, 0},
  };
  const std::string password = "p\xC3\xA9" "1";  // pé1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(runs(std::string("setxkbmap ") + c.layout));
    ASSERT_TRUE(lockGroup(c.group));
    settle();
    observer->clear();
    std::set<uint8_t> spare;
    for (const auto& [keycode, syms] : test::readKeymap())
      if (std::all_of(syms.begin(), syms.end(), [](xcb_keysym_t s) { return s == 0; })) spare.insert(keycode);
    ASSERT_FALSE(spare.empty());

    int checks = 0;
    const bool typed = lockTyper->typeIntoLockScreen(
        std::string(password), [&] { return ++checks != c.failingCheck; });
    EXPECT_EQ(typed, c.failingCheck == 0);
    // The keymap, read the moment typing returns, has nothing on the keys that were free.
    const auto after = test::readKeymap();
    for (uint8_t keycode : spare) {
      const auto& syms = after.at(keycode);
      EXPECT_TRUE(std::all_of(syms.begin(), syms.end(), [](xcb_keysym_t s) { return s == 0; }))
          << "keycode " << int(keycode) << " still types keysym 0x" << std::hex << syms[0];
    }
    // And the password arrived whole, read with the keymap of the moment each key came.
    const std::string expected = "\x01\b" + password + (typed ? "\r" : "");
    EXPECT_TRUE(observer->waitFor([&](const auto&) { return observer->typedText() == expected; }))
        << observer->typedText();
    // No sooner than a client reading the keymap late may still look the keys up.
    settle();
    EXPECT_GT(expectNoKeyChangesSoonAfterItsTap(), 0) << "no borrowed key was cleared";
  }
  ASSERT_TRUE(lockGroup(0));
  ASSERT_TRUE(runs("setxkbmap us"));
}

TEST(KeyLayoutX, LabelsFollowSetxkbmapAndTheObserverFiresOncePerChange) {
  ASSERT_TRUE(runs("setxkbmap us"));
  auto map = XKeyboardMap::open();
  ASSERT_TRUE(map);
  auto label = [](const KeyLayoutInfo& info, uint16_t code) -> std::optional<KeyLayoutInfo::Label> {
    for (const auto& l : info.labels)
      if (l.keyCode == code) return l;
    return std::nullopt;
  };

  auto us = KeyLayout::current(*map);
  ASSERT_TRUE(us);
  EXPECT_EQ(us->sourceID, "xkb:us");
  EXPECT_FALSE(us->jis);
  EXPECT_EQ(label(*us, 0), (KeyLayoutInfo::Label{0, "a", "A"}));
  EXPECT_EQ(label(*us, 49), (KeyLayoutInfo::Label{49, " ", " "}));
  for (uint16_t control : {36, 48, 51, 53, 76, 117, 123, 124, 125, 126})
    EXPECT_FALSE(label(*us, control)) << control;

  std::atomic<int> changes{0};
  auto token = KeyLayout::observeChanges(
      *map, [](std::function<void()> work) { work(); }, [&] { ++changes; });
  // The watch listens once it is returned: a change made at once is reported.
  // Waits until `n` changes were reported (a busy machine may be slow to deliver them), then
  // a little longer, so a second report for the same change would be seen too.
  auto changesReach = [&](int n) {
    for (int i = 0; i < 100 && changes.load() < n; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(400ms);
    return changes.load();
  };

  ASSERT_TRUE(runs("setxkbmap de"));
  EXPECT_EQ(changesReach(1), 1);
  auto de = KeyLayout::current(*map);
  ASSERT_TRUE(de);
  EXPECT_EQ(de->sourceID, "xkb:de");
  EXPECT_EQ(label(*de, 16), (KeyLayoutInfo::Label{16, "z", "Z"}));  // the Y position
  EXPECT_EQ(label(*de, 6), (KeyLayoutInfo::Label{6, "y", "Y"}));    // the Z position
  EXPECT_NE(*de, *us);
  EXPECT_EQ(*de, *KeyLayout::current(*map));

  // Typing borrows keycodes (keymap notifications) without changing the layout: no call.
  auto backend = XInputBackend::open(nullptr, mappedEvdevCodes());
  InputInjector injector(backend);
  injector.typeUnicode("\xE2\x82\xAC!", false);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(changes.load(), 1);

  ASSERT_TRUE(runs("setxkbmap -model jp106 jp"));
  EXPECT_EQ(changesReach(2), 2);
  auto jp = KeyLayout::current(*map);
  ASSERT_TRUE(jp);
  EXPECT_EQ(jp->sourceID, "xkb:jp");
  EXPECT_TRUE(jp->jis);

  ASSERT_TRUE(runs("setxkbmap -model pc105 de nodeadkeys"));
  EXPECT_EQ(changesReach(3), 3);
  EXPECT_EQ(KeyLayout::current(*map)->sourceID, "xkb:de:nodeadkeys");

  token.reset();
  ASSERT_TRUE(runs("setxkbmap -model pc105 us"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(changes.load(), 3);
}

TEST(DisplayPowerX, ServerWithoutDpmsIsNeverAsleep) {
  auto power = XDisplayPower::open();
  ASSERT_TRUE(power);
  EXPECT_FALSE(power->isAsleep());
  power->wake();  // screen-saver reset only; must not break the connection
  EXPECT_FALSE(power->isAsleep());
}

// Without DPMS the displays sleep as the X server's screen saver forced on, and what the shield's
// end reads afterwards tells whether they still do: any input since has woken them.
TEST(DisplayPowerX, DisplaysSleepUntilInputAndTellSo) {
  auto power = XDisplayPower::open();
  auto input = XInputBackend::open(nullptr, {});
  ASSERT_TRUE(power && input);
  EXPECT_FALSE(power->sleeping());
  EXPECT_EQ(power->sleep(), std::nullopt);
  EXPECT_TRUE(power->sleeping());
  EXPECT_TRUE(power->sleeping()) << "reading it is no input";
  input->movePointer(10, 10);
  input->movePointer(20, 20);
  bool woken = false;
  for (int i = 0; i < 500 && !(woken = !power->sleeping()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(woken) << "a pointer move left them asleep";
  EXPECT_EQ(power->sleep(), std::nullopt);
  power->wake();
  EXPECT_FALSE(power->sleeping());
}

}  // namespace
}  // namespace tavrin
