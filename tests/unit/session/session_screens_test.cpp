/*
 * Checks what a session tells the device about the host's keyboard layout and displays, and when
 * it sends it. The fixture builds one SessionScreenReporter over fakes and stores each envelope it
 * sends. Tests call the reporter through onMain(), since main is the queue its config names, and
 * then take() flushes that queue and hands over the envelopes gathered since the last take. Time
 * moves when a test advances the fake clock, which it does on main so that due timers run there.
 */
#include "session/session_screens.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_keyboard_map.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class FakeScreenChanges final : public ScreenChanges {
 public:
  struct Handle final : Watch {
    explicit Handle(FakeScreenChanges* o) : owner(o) {}
    // Dropping the watch clears the callback, so a later fire() does nothing. The handle keeps a
    // plain pointer and must go before its owner.
    ~Handle() override { owner->onChange = nullptr; }
    FakeScreenChanges* owner;
  };
  std::unique_ptr<Watch> watch(std::function<void()> callback) override {
    onChange = std::move(callback);
    return std::make_unique<Handle>(this);
  }
  void fire() {
    if (onChange) onChange();
  }
  std::function<void()> onChange;
};

KeyboardDescription layout(const std::string& name, const std::string& a) {
  KeyboardDescription d;
  d.model = "pc105";
  d.layout = name;
  d.layoutName = name;
  d.keys[30] = {a, "A"};  // evdev KEY_A: Mac key code 0
  return d;
}

class SessionScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard->description = layout("us", "a");
    SessionScreenReporter::Config config;
    config.keyboard = keyboard;
    config.displays = [this] { return displays; };
    config.screenChanges = changes;
    config.main = &main;
    config.mainTimers = &clock;
    config.virtualDisplay = [this] { return virtualDisplay; };
    reporter = std::make_shared<SessionScreenReporter>(config);
    reporter->setSender([this](KVLEnvelope e) {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(e));
    });
  }
  void onMain(std::function<void()> work) { main.sync(work); }
  std::vector<KVLEnvelope> take() {
    main.sync([] {});
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }

  // The reporter's config holds raw pointers to the clock and the queue, so both are declared
  // before it and destroyed after it.
  FakeClock clock;
  SerialQueue main{"test.main"};
  std::shared_ptr<FakeKeyboardMap> keyboard = std::make_shared<FakeKeyboardMap>();
  std::shared_ptr<FakeScreenChanges> changes = std::make_shared<FakeScreenChanges>();
  std::vector<DisplayInfo> displays = {
      {101, "DP-1", 0, 0, 1920, 1080, 500, 300, false, false, "UUID-A"},
      {102, "eDP-1", 1920, 0, 2560, 1600, 300, 200, true, true, "UUID-B"}};
  std::optional<uint32_t> virtualDisplay;
  std::shared_ptr<SessionScreenReporter> reporter;
  std::mutex mutex;
  std::vector<KVLEnvelope> sent;
};

TEST_F(SessionScreensTest, KeyMapIsForcedAtBeginAndOtherwiseSentOnlyWhenTheLayoutDiffers) {
  onMain([&] { reporter->sendKeyMap(true); });
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  const auto& map = out[0].key_map();
  EXPECT_EQ(map.source_id(), "xkb:us");
  EXPECT_FALSE(map.jis());
  ASSERT_GE(map.keys_size(), 1);
  EXPECT_EQ(map.keys(0).key_code(), 0u);
  EXPECT_EQ(map.keys(0).normal(), "a");
  EXPECT_EQ(map.keys(0).shift(), "A");

  keyboard->notifyChange();  // nothing changed
  EXPECT_TRUE(take().empty());
  keyboard->description = layout("de", "b");
  keyboard->notifyChange();
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key_map().source_id(), "xkb:de");
  // Going back to the first layout counts as a change, because the comparison is with the layout
  // sent last (de), not with the one sent at the start.
  keyboard->description = layout("us", "a");
  keyboard->notifyChange();
  EXPECT_EQ(take().size(), 1u);
  // The next session gets the same layout again, forced.
  onMain([&] { reporter->sendKeyMap(true); });
  EXPECT_EQ(take().size(), 1u);
  // No readable layout: nothing is sent.
  keyboard->description.reset();
  onMain([&] { reporter->sendKeyMap(true); });
  EXPECT_TRUE(take().empty());
}

TEST_F(SessionScreensTest, ALayoutChangeWhileTheWatchSetsUpIsNotLost) {
  // The hook swaps the layout without a notifyChange(), so de can reach the device only if the
  // reporter reads the map after its listener is set up. Reading first and listening second would
  // send us here.
  keyboard->beforeListening = [this] { keyboard->description = layout("de", "b"); };
  onMain([&] { reporter->sendKeyMap(true); });
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key_map().source_id(), "xkb:de");
}

TEST_F(SessionScreensTest, DisplayListHasTheVirtualEntriesFirstAndLeavesOutTheSessionsOwn) {
  // Display 101 (DP-1) becomes the session's own and drops out, so the three entries are the two
  // virtual ones and eDP-1.
  virtualDisplay = 101;
  onMain([&] { reporter->sendDisplayList(KVLHello::ANDROID); });
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  const auto& list = out[0].display_list();
  ASSERT_EQ(list.displays_size(), 3);
  EXPECT_EQ(list.displays(0).uuid(), "virtual");
  EXPECT_EQ(list.displays(1).uuid(), "virtual-mirror");
  EXPECT_NE(list.displays(0).name().find("Fold7"), std::string::npos);
  EXPECT_EQ(list.displays(2).uuid(), "UUID-B");
  EXPECT_EQ(list.displays(2).width_pt(), 2560u);
  EXPECT_TRUE(list.displays(2).main());
  EXPECT_TRUE(list.displays(2).builtin());
  EXPECT_EQ(SessionScreenReporter::deviceLabel(KVLHello::IPAD), "iPad");
  // An unknown device type gets the same label that the Android list carries in its virtual entry.
  EXPECT_EQ(SessionScreenReporter::deviceLabel(42), "Fold7");
}

TEST_F(SessionScreensTest, ABurstOfScreenChangesSendsOneListOneSecondAfterTheLast) {
  onMain([&] { reporter->observeScreens(true); });
  // Changes come at 0, 400 and 800 ms, and the loop ends at 1200 ms. A timer started by the first
  // change would have fired at 1000 ms, so the empty take() shows that each change restarts the
  // wait. The 600 ms that follow reach 1800 ms, one second after the last change.
  for (int i = 0; i < 3; ++i) {
    changes->fire();
    onMain([&] { clock.advance(400ms); });
  }
  EXPECT_TRUE(take().empty());
  onMain([&] { clock.advance(600ms); });
  EXPECT_EQ(take().size(), 1u);

  // Stopping within the second drops the pending list.
  changes->fire();
  onMain([&] {
    clock.advance(500ms);
    reporter->observeScreens(false);
    clock.advance(2s);
  });
  EXPECT_TRUE(take().empty());
  changes->fire();
  onMain([&] { clock.advance(2s); });
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace tavrin
