#include "features/screen_shield.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../hostcore/log_capture.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_shield_desktop.h"
#include "platform/fake/inline_runner.h"
#include "platform/folders.h"

namespace tavrin {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// Screen changes the test fires by hand.
class ManualScreenChanges final : public ScreenChanges {
 public:
  class ManualWatch final : public Watch {
   public:
    explicit ManualWatch(ManualScreenChanges& owner) : owner_(owner) {}
    ~ManualWatch() override { owner_.onChange = nullptr; }

   private:
    ManualScreenChanges& owner_;
  };
  std::unique_ptr<Watch> watch(std::function<void()> change) override {
    onChange = std::move(change);
    return std::make_unique<ManualWatch>(*this);
  }
  std::function<void()> onChange;
};

class ScreenShieldTest : public testing::Test {
 protected:
  void SetUp() override {
    desktop->addDisplay(1, 0, 1920);
    desktop->addDisplay(2, 1920, 1280, 1024);
    original = desktop->ramps;
  }

  std::shared_ptr<ScreenShield> make(std::vector<uint32_t> excluded = {}) {
    ScreenShield::Config config;
    config.desktop = desktop;
    config.screenChanges = changes;
    config.main = &runner;
    config.state = state;
    config.excludedDisplays = [excluded] { return excluded; };
    config.timers = &clock;
    auto shield = ScreenShield::create(std::move(config));
    shield->setOnCoverageChanged([this](bool covered) { coverage.push_back(covered); });
    return shield;
  }

  static size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<FakeShieldDesktop> desktop = std::make_shared<FakeShieldDesktop>();
  std::shared_ptr<ManualScreenChanges> changes = std::make_shared<ManualScreenChanges>();
  std::shared_ptr<SettingsStore> state = std::make_shared<SettingsStore>(
      "shield-test", std::filesystem::path(std::getenv("HOME")) / "shield-state");
  InlineRunner runner;
  FakeClock clock;
  std::map<uint32_t, GammaRamp> original;
  std::vector<bool> coverage;  // what the shield reported, in order
};

TEST_F(ScreenShieldTest, ShowBlacksOutAndLabelsEveryScreenAndHideGivesBackTheExactRamps) {
  auto shield = make();
  test::LogCapture log;
  shield->show();
  EXPECT_TRUE(desktop->isBlack(101));
  EXPECT_TRUE(desktop->isBlack(102));
  EXPECT_THAT(desktop->windowDisplays(), ElementsAre(1u, 2u));
  EXPECT_EQ(desktop->windows.begin()->second.label, "この Mac はリモートで操作されています（Tavrin）");
  EXPECT_TRUE(state->contains(ScreenShield::kSavedRampsKey));

  const int setsAfterShow = desktop->gammaSets;
  shield->show();  // already active: nothing
  EXPECT_EQ(desktop->gammaSets, setsAfterShow);
  EXPECT_EQ(desktop->windows.size(), 2u);

  // A refresh while black must not take the black ramps for the originals.
  shield->refreshBlackout();
  shield->hide();
  EXPECT_EQ(desktop->ramps, original);
  EXPECT_THAT(desktop->windows, IsEmpty());
  EXPECT_FALSE(state->contains(ScreenShield::kSavedRampsKey));
  const std::string text = log.text();
  EXPECT_NE(text.find("shield blackout on (2 displays)"), std::string::npos);
  EXPECT_NE(text.find("screen shield on (2 screens)"), std::string::npos);
  EXPECT_NE(text.find("shield blackout off"), std::string::npos);
  EXPECT_NE(text.find("screen shield off"), std::string::npos);
  EXPECT_EQ(text.find("screen shield on", text.find("screen shield on") + 1), std::string::npos);
}

TEST_F(ScreenShieldTest, ExcludedAndRefusedDisplaysStayLitAndAreNotCounted) {
  struct Case {
    const char* name;
    std::vector<uint32_t> excluded;
    std::set<uint32_t> refused;
    const char* line;
  };
  const Case cases[] = {
      {"virtual monitor excluded", {2}, {}, "shield blackout on (1 displays)"},
      {"gamma refused", {}, {101}, "shield blackout on (1 displays)"},
      {"both", {2}, {101}, "shield blackout on (0 displays)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->ramps = original;
    desktop->refusedCrtcs = c.refused;
    auto shield = make(c.excluded);
    test::LogCapture log;
    shield->show();
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    EXPECT_EQ(desktop->windows.size(), 2u);  // windows on every display all the same
    for (uint32_t id : {1u, 2u}) {
      const bool lit = std::count(c.excluded.begin(), c.excluded.end(), id) ||
                       c.refused.count(id + 100);
      EXPECT_EQ(desktop->isBlack(id + 100), !lit) << id;
    }
    shield->hide();
    EXPECT_EQ(desktop->ramps, original);
  }
}

TEST_F(ScreenShieldTest, CapturedDisplayGetsNoWindowAndScreenChangesRebuild) {
  auto shield = make();
  shield->setCapturedDisplay(0);  // the main display (the first, primary)
  shield->show();
  EXPECT_THAT(desktop->windowDisplays(), ElementsAre(2u));
  EXPECT_TRUE(desktop->isBlack(101));  // streamed, but its panel is black too

  // A third screen arrives: one window more, and its panel goes black as well.
  desktop->addDisplay(3, 3200, 800);
  const GammaRamp thirdOriginal = desktop->ramps[103];
  ASSERT_TRUE(changes->onChange);
  changes->onChange();
  EXPECT_THAT(desktop->windowDisplays(), UnorderedElementsAre(2u, 3u));
  EXPECT_TRUE(desktop->isBlack(103));

  shield->setCapturedDisplay(3);
  EXPECT_THAT(desktop->windowDisplays(), UnorderedElementsAre(1u, 2u));

  shield->hide();
  EXPECT_FALSE(changes->onChange);  // no longer following
  EXPECT_EQ(desktop->ramps[103], thirdOriginal);
  EXPECT_EQ(desktop->ramps[101], original[101]);
}

TEST_F(ScreenShieldTest, CursorIsHiddenOncePerChangeAndShownAgainByHide) {
  auto shield = make();
  test::LogCapture log;
  shield->setCursorHidden(true);
  shield->setCursorHidden(true);
  EXPECT_EQ(desktop->cursorCalls, 1);
  EXPECT_TRUE(desktop->cursorHidden);
  // hide() on a shield never shown still shows the pointer, without a shield-off line.
  shield->hide();
  EXPECT_FALSE(desktop->cursorHidden);
  EXPECT_NE(log.text().find("cursor hidden=true"), std::string::npos);
  EXPECT_NE(log.text().find("cursor hidden=false"), std::string::npos);
  EXPECT_EQ(log.text().find("screen shield off"), std::string::npos);

  desktop->cursorCanHide = false;
  shield->setCursorHidden(true);
  EXPECT_FALSE(shield->cursorHidden());
  EXPECT_NE(log.text().find("cursor: cannot hide from background"), std::string::npos);
}

TEST_F(ScreenShieldTest, RampsLeftByAHostThatDiedAreRestoredAtTheNextStart) {
  std::string left;
  {
    auto shield = make();
    shield->show();
    left = state->getBytes(ScreenShield::kSavedRampsKey).value_or("");
  }
  ASSERT_FALSE(left.empty());
  // What a host killed while shielded leaves: black panels and the record on disk.
  for (auto& [crtc, ramp] : desktop->ramps) ramp = GammaRamp{std::vector<uint16_t>(ramp.size()),
      std::vector<uint16_t>(ramp.size()), std::vector<uint16_t>(ramp.size())};
  state->set(ScreenShield::kSavedRampsKey, SettingsBytes{left});
  ASSERT_TRUE(desktop->isBlack(101));
  // The next run reads the store from disk.
  auto reread = std::make_shared<SettingsStore>(state->domain(), state->file().parent_path());
  ScreenShield::Config config;
  config.desktop = desktop;
  config.state = reread;
  auto next = ScreenShield::create(std::move(config));
  next->restoreLeftBlackout();
  EXPECT_EQ(desktop->ramps, original);
  EXPECT_FALSE(reread->contains(ScreenShield::kSavedRampsKey));
  next->restoreLeftBlackout();  // nothing left: no change
  EXPECT_EQ(desktop->ramps, original);
}

GammaRamp flat(size_t size, uint16_t value) {
  return GammaRamp{std::vector<uint16_t>(size, value), std::vector<uint16_t>(size, value),
                   std::vector<uint16_t>(size, value)};
}

GammaRamp linear(size_t size) {
  GammaRamp ramp;
  for (size_t i = 0; i < size; ++i) {
    const auto v = uint16_t(i * 65535 / (size - 1));
    ramp.red.push_back(v), ramp.green.push_back(v), ramp.blue.push_back(v);
  }
  return ramp;
}

// What a start finds of an earlier run (a record, the panels black or lit) and what it does:
// asks for the desktop to be made safe only when a panel is black, then gives each black panel
// the record's ramps or, without a valid record for it, a linear ramp. When the desktop cannot
// be made safe the panels stay black and the record holds what each of them gets back, which
// the next start uses.
TEST_F(ScreenShieldTest, AStartLightsBlackPanelsOnceTheDesktopIsSafeAndDropsRecordsOfLitOnes) {
  enum class Want { original, linear, asFound };
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> record;
    bool black;  // both panels black at the start, else lit as a new X server lights them
    std::map<uint32_t, Want> want;
    std::vector<std::string> lines;
  };
  auto whole = [this]() -> std::optional<std::string> { return encodeGammaRamps(original); };
  const Case cases[] = {
      {"whole record, panels black", whole, true,
       {{101, Want::original}, {102, Want::original}},
       {"shield: lit 2 panels left black by an earlier run"}},
      {"record from before a reboot: panels lit", whole, false,
       {{101, Want::asFound}, {102, Want::asFound}},
       {"shield: record of an earlier run dropped: no panel it covers is black"}},
      {"damaged record, panels black", [] { return std::string("\x01\x02garbage"); }, true,
       {{101, Want::linear}, {102, Want::linear}},
       {"shield: the record of an earlier run is damaged",
        "shield: lit 2 panels left black by an earlier run (2 with a linear ramp: no valid record "
        "for them)"}},
      {"damaged record, panels lit", [] { return std::string("\x01\x02garbage"); }, false,
       {{101, Want::asFound}, {102, Want::asFound}},
       {"shield: record of an earlier run dropped: no panel it covers is black"}},
      {"a record that fits no panel",
       [] { return encodeGammaRamps({{101, flat(16, 300)}, {102, flat(16, 300)}}); }, true,
       {{101, Want::linear}, {102, Want::linear}}, {"(2 with a linear ramp"}},
      {"a record holding black ramps", [] { return encodeGammaRamps({{101, flat(256, 0)}}); },
       true, {{101, Want::linear}, {102, Want::linear}}, {"(2 with a linear ramp"}},
      {"a record of one panel, both black",
       [this] { return encodeGammaRamps({{101, original[101]}}); }, true,
       {{101, Want::original}, {102, Want::linear}}, {"(1 with a linear ramp"}},
      {"no record, panels black: the server's own ramps", [] { return std::nullopt; }, true,
       {{101, Want::asFound}, {102, Want::asFound}}, {}},
  };
  for (const auto& c : cases) {
    for (const bool safe : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (safe ? "" : ", cannot be made safe"));
      std::map<uint32_t, GammaRamp> found;
      for (const auto& [crtc, ramp] : original)
        found[crtc] = c.black ? flat(ramp.size(), 0) : linear(ramp.size());
      desktop->ramps = found;
      state->remove(ScreenShield::kSavedRampsKey);
      if (const auto bytes = c.record())
        state->set(ScreenShield::kSavedRampsKey, SettingsBytes{*bytes});
      std::map<uint32_t, GammaRamp> expected;
      for (const auto& [crtc, want] : c.want)
        expected[crtc] = want == Want::original ? original[crtc]
                         : want == Want::linear ? linear(original[crtc].size())
                                                : found[crtc];
      const bool asks = expected != found;

      // Each start reads the store from disk.
      auto start = [&](bool canBeMadeSafe, int& asked) {
        ScreenShield::Config config;
        config.desktop = desktop;
        config.state =
            std::make_shared<SettingsStore>(state->domain(), state->file().parent_path());
        ScreenShield::create(std::move(config))->restoreLeftBlackout([&asked, canBeMadeSafe] {
          ++asked;
          return canBeMadeSafe;
        });
      };
      test::LogCapture log;
      int asked = 0;
      start(safe, asked);
      EXPECT_EQ(asked, asks ? 1 : 0);
      if (!safe && asks) {
        EXPECT_EQ(desktop->ramps, found);
        EXPECT_NE(log.text().find("stay black"), std::string::npos) << log.text();
        // The record now holds what each black panel gets back; the next start uses it.
        const SettingsStore reread(state->domain(), state->file().parent_path());
        EXPECT_EQ(decodeGammaRamps(reread.getBytes(ScreenShield::kSavedRampsKey).value_or("")),
                  expected);
        start(true, asked);
        EXPECT_EQ(asked, 2);
      }
      EXPECT_EQ(desktop->ramps, expected);
      EXPECT_FALSE(SettingsStore(state->domain(), state->file().parent_path())
                       .contains(ScreenShield::kSavedRampsKey));
      // (The second start of those that could not be made safe found a whole record.)
      if (safe || !asks) {
        for (const auto& line : c.lines)
          EXPECT_NE(log.text().find(line), std::string::npos) << line;
      }
      if (c.lines.empty()) {
        EXPECT_EQ(log.text().find("shield:"), std::string::npos) << log.text();
      }
    }
  }
}

// A shield that finds panels black keeps the ramps the record holds for them and gives those
// back at its end; the record goes only with the last panel it covers that is black.
TEST_F(ScreenShieldTest, AShieldThatFindsPanelsBlackGivesBackTheRampsTheRecordHoldsForThem) {
  struct Case {
    const char* name;
    bool nextRun;                  // a start that could neither lock nor sleep, else the same run
    std::set<uint32_t> unlitCrtcs;  // refuse their ramps at the shield's end
  };
  const Case cases[] = {
      {"the same run, after a quit that left them dark", false, {}},
      {"the next run, after a start that could make nothing safe", true, {}},
      {"a panel that cannot be lit at the shield's end", false, {101}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->ramps = original;
    desktop->refusedCrtcs.clear();
    auto shield = make();
    shield->show();
    shield->leaveDark();
    ASSERT_TRUE(desktop->isBlack(101) && desktop->isBlack(102));
    if (c.nextRun) {
      shield.reset();
      state = std::make_shared<SettingsStore>(state->domain(), state->file().parent_path());
      shield = make();
      shield->restoreLeftBlackout([] { return false; });
    }
    ASSERT_EQ(state->getBytes(ScreenShield::kSavedRampsKey), encodeGammaRamps(original));
    shield->show();  // the device shields the screen again
    EXPECT_TRUE(shield->covered());
    EXPECT_EQ(state->getBytes(ScreenShield::kSavedRampsKey), encodeGammaRamps(original));
    desktop->refusedCrtcs = c.unlitCrtcs;
    test::LogCapture log;
    shield->hide();
    std::map<uint32_t, GammaRamp> left;
    for (const auto& [crtc, ramp] : original) {
      EXPECT_EQ(desktop->isBlack(crtc), c.unlitCrtcs.count(crtc) == 1) << crtc;
      if (c.unlitCrtcs.count(crtc)) left[crtc] = ramp;
      else EXPECT_EQ(desktop->ramps[crtc], ramp) << crtc;
    }
    const SettingsStore reread(state->domain(), state->file().parent_path());
    EXPECT_EQ(reread.contains(ScreenShield::kSavedRampsKey), !left.empty());
    if (!left.empty()) {
      EXPECT_EQ(reread.getBytes(ScreenShield::kSavedRampsKey), encodeGammaRamps(left));
      EXPECT_NE(log.text().find("shield: record kept: 1 panels it covers are still black"),
                std::string::npos);
    }
    state->remove(ScreenShield::kSavedRampsKey);
  }
}

// The shield's state file that cannot be read is kept aside, and its panels found black are lit
// with a linear ramp once the desktop is safe.
TEST_F(ScreenShieldTest, AStateFileThatCannotBeReadIsKeptAsideAndBlackPanelsLitAfterTheLock) {
  const auto file = state->file();
  ASSERT_TRUE(folders::ensureDirectory(file.parent_path(), std::filesystem::perms::owner_all));
  ASSERT_TRUE(folders::writeFileAtomically(file, "{\"shieldSavedGamma\": {\"$bytes\": "));
  for (auto& [crtc, ramp] : desktop->ramps) ramp = flat(ramp.size(), 0);
  test::LogCapture log;
  ScreenShield::Config config;
  config.desktop = desktop;
  config.state = std::make_shared<SettingsStore>(state->domain(), file.parent_path());
  int asked = 0;
  ScreenShield::create(std::move(config))->restoreLeftBlackout([&asked] { return ++asked, true; });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(desktop->ramps[101], linear(256));
  EXPECT_EQ(desktop->ramps[102], linear(1024));
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("shield-test.json.unreadable-", 0) == 0)
      kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(folders::readFile(kept[0]), "{\"shieldSavedGamma\": {\"$bytes\": ");
  const std::string text = log.text();
  EXPECT_NE(text.find("settings: shield-test.json is damaged (not a JSON object)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("settings: damaged shield-test.json kept as " + kept[0].filename().string()),
            std::string::npos);
  EXPECT_NE(text.find("shield: lit 2 panels left black by an earlier run (2 with a linear ramp"),
            std::string::npos);
  std::filesystem::remove(kept[0]);
}

TEST_F(ScreenShieldTest, ADisplayWhoseRampsDoNotReadBackBlackIsCountedLitAndLeftUncovered) {
  struct Case {
    const char* name;
    std::function<void(FakeShieldDesktop&)> breakIt;
    std::optional<uint32_t> captured;
    bool covered;
  };
  const Case cases[] = {
      {"streamed, gamma refused", [](auto& d) { d.refusedCrtcs = {101}; }, 1, false},
      {"streamed, gamma ignored", [](auto& d) { d.ignoredCrtcs = {101}; }, 1, false},
      {"streamed, no CRTC", [](auto& d) { d.screenList[0].crtcs.clear(); }, 1, false},
      {"not streamed, gamma ignored: its window hides it", [](auto& d) { d.ignoredCrtcs = {101}; },
       2, true},
      {"nothing streamed, gamma ignored", [](auto& d) { d.ignoredCrtcs = {101}; }, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeShieldDesktop>();
    SetUp();
    c.breakIt(*desktop);
    coverage.clear();
    auto shield = make();
    shield->setCapturedDisplay(c.captured);
    test::LogCapture log;
    shield->show();
    EXPECT_NE(log.text().find("shield blackout on (1 displays)"), std::string::npos) << log.text();
    EXPECT_EQ(shield->covered(), c.covered);
    EXPECT_THAT(coverage, ElementsAre(c.covered));
    if (!c.covered) EXPECT_NE(log.text().find("neither black nor covered: OUT-1"), std::string::npos);
    shield->hide();
    EXPECT_FALSE(shield->covered());
  }
}

TEST_F(ScreenShieldTest, RampsRewrittenByAnotherClientAreSetBlackAgainAtTheNextCheck) {
  auto shield = make();
  shield->setCapturedDisplay(1);
  test::LogCapture log;
  shield->show();
  ASSERT_TRUE(shield->covered());

  // A night-light tool writes its own ramp; within a second the panel is black again.
  desktop->ramps[101] = original[101];
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_TRUE(desktop->isBlack(101));
  EXPECT_EQ(count(log.text(), "was changed by another client"), 1u);
  desktop->ramps[101] = original[101];
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_TRUE(desktop->isBlack(101));
  EXPECT_EQ(count(log.text(), "was changed by another client"), 1u);  // warned once per CRTC
  EXPECT_THAT(coverage, ElementsAre(true));  // never seen lit at a check

  // The tool wins: the streamed panel is lit, the shield says so, and says so again once the
  // panel can be made black again.
  desktop->ramps[101] = original[101];
  desktop->refusedCrtcs = {101};
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_FALSE(shield->covered());
  EXPECT_NE(log.text().find("shield blackout on (1 displays)"), std::string::npos);
  desktop->refusedCrtcs.clear();
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_TRUE(shield->covered());
  EXPECT_TRUE(desktop->isBlack(101));
  EXPECT_THAT(coverage, ElementsAre(true, false, true));

  // The kept originals are the ones from before the shield, not the tool's.
  desktop->ramps[102] = GammaRamp{std::vector<uint16_t>(1024, 7), std::vector<uint16_t>(1024, 7),
                                  std::vector<uint16_t>(1024, 7)};
  clock.advance(ScreenShield::kCheckPeriod);
  shield->hide();
  EXPECT_EQ(desktop->ramps, original);
  const int sets = desktop->gammaSets;
  desktop->ramps[101] = GammaRamp{};
  clock.advance(ScreenShield::kCheckPeriod * 5);  // no checks once hidden
  EXPECT_EQ(desktop->gammaSets, sets);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A display whose panel cannot be made black and whose window could not be made stays lit: the
// window is tried again at the next check, without touching the windows that are there.
TEST_F(ScreenShieldTest, AWindowThatCouldNotBeMadeIsTriedAgainAtTheNextCheck) {
  desktop->addDisplay(3, 3200, 1920);
  desktop->refusedCrtcs = {102};
  desktop->refusedWindows = {2};
  auto shield = make();
  shield->setCapturedDisplay(1);
  shield->show();
  EXPECT_FALSE(shield->covered());
  EXPECT_THAT(desktop->windowDisplays(), ElementsAre(3u));

  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_FALSE(shield->covered());
  desktop->refusedWindows.clear();
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_TRUE(shield->covered());
  EXPECT_THAT(desktop->windowDisplays(), UnorderedElementsAre(2u, 3u));
  EXPECT_EQ(desktop->windowsRemoved, 0);
  EXPECT_THAT(coverage, ElementsAre(false, true));
  shield->hide();
  EXPECT_THAT(desktop->windowDisplays(), IsEmpty());
}

// Where the panel cannot be made black, the shield's window is the only cover: it counts only
// while no other window lies above it.
TEST_F(ScreenShieldTest, AWindowAnotherLiesAboveCoversNothingUntilItIsOnTopAgain) {
  desktop->ignoredCrtcs = {102};
  auto shield = make();
  shield->show();
  EXPECT_TRUE(shield->covered());
  uint32_t window = 0;
  for (const auto& [id, w] : desktop->windows)
    if (w.display.id == 2) window = id;
  ASSERT_NE(window, 0u);

  test::LogCapture log;
  desktop->buried = {window};  // a window opened later over display 2
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_FALSE(shield->covered());
  EXPECT_NE(log.text().find("neither black nor covered: OUT-2"), std::string::npos) << log.text();
  desktop->buried.clear();  // raised again
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_TRUE(shield->covered());
  EXPECT_THAT(coverage, ElementsAre(true, false, true));
  EXPECT_EQ(desktop->windowsRemoved, 0);
  shield->hide();
}

TEST_F(ScreenShieldTest, NoWindowOverlapsTheCapturedAreaWhateverTheDisplayIDs) {
  struct Case {
    const char* name;
    int32_t x, y;
    uint32_t width, height;
    bool window;  // display 1 keeps its window
  };
  // Display 2 (x 1920, 1280 x 1080) is captured; display 1 is moved about.
  const Case cases[] = {
      {"mirrored onto the captured display's area", 1920, 0, 1920, 1080, false},
      {"cloned: the same area", 1920, 0, 1280, 1080, false},
      {"overlapping by one pixel", 1, 0, 1920, 1080, false},
      {"overlapping from below", 2000, 1000, 800, 600, false},
      {"touching its left edge", 0, 0, 1920, 1080, true},
      {"below it", 1920, 1080, 1280, 1080, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& moved = desktop->screenList[0].display;
    moved.x = c.x, moved.y = c.y, moved.width = c.width, moved.height = c.height;
    auto shield = make();
    shield->setCapturedDisplay(2);
    shield->show();
    EXPECT_EQ(desktop->windowDisplays(), c.window ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    EXPECT_TRUE(shield->covered());  // both panels are black
    shield->hide();
  }
}

TEST_F(ScreenShieldTest, ABurstOfScreenChangesAppliesTheBlackoutOnceAndOnlyRealChangesAgain) {
  auto shield = make();
  shield->setCapturedDisplay(2);
  test::LogCapture log;
  shield->show();
  const auto windows = desktop->windows;
  const int sets = desktop->gammaSets;
  ASSERT_TRUE(changes->onChange);
  for (int i = 0; i < 38; ++i) changes->onChange();
  EXPECT_EQ(count(log.text(), "shield blackout on"), 1u);
  EXPECT_EQ(desktop->gammaSets, sets);
  EXPECT_EQ(desktop->windowsRemoved, 0);
  EXPECT_EQ(desktop->windows.size(), windows.size());
  EXPECT_EQ(desktop->windows.begin()->first, windows.begin()->first);

  // Mirroring moves display 1 onto the captured area: its window goes, once.
  desktop->screenList[0].display.x = 1920;
  for (int i = 0; i < 38; ++i) changes->onChange();
  EXPECT_THAT(desktop->windows, IsEmpty());
  EXPECT_EQ(desktop->windowsRemoved, 1);
  // A third display: blacked out and counted once.
  desktop->addDisplay(3, 3200, 800);
  for (int i = 0; i < 38; ++i) changes->onChange();
  EXPECT_EQ(count(log.text(), "shield blackout on"), 2u);
  EXPECT_NE(log.text().find("shield blackout on (3 displays)"), std::string::npos);
  EXPECT_THAT(desktop->windowDisplays(), ElementsAre(3u));
}

TEST_F(ScreenShieldTest, APointerThatCannotBeShownIsNoLongerCountedHidden) {
  auto shield = make();
  shield->setCursorHidden(true);
  ASSERT_TRUE(desktop->cursorHidden);
  test::LogCapture log;
  desktop->cursorCanHide = false;
  shield->setCursorHidden(false);
  EXPECT_FALSE(shield->cursorHidden());
  EXPECT_NE(log.text().find("cursor: cannot show the pointer again"), std::string::npos);
  // The next hide is tried again rather than taken as done.
  desktop->cursorCanHide = true;
  const int calls = desktop->cursorCalls;
  shield->setCursorHidden(true);
  EXPECT_EQ(desktop->cursorCalls, calls + 1);
  EXPECT_TRUE(shield->cursorHidden());
}

TEST(GammaRampRecord, RoundTripsAndRejectsDamagedBytes) {
  std::map<uint32_t, GammaRamp> ramps;
  ramps[7] = GammaRamp{{0, 1, 65535}, {2, 3, 4}, {5, 6, 7}};
  ramps[9] = GammaRamp{{9}, {8}, {7}};
  const std::string bytes = encodeGammaRamps(ramps);
  EXPECT_EQ(decodeGammaRamps(bytes), ramps);
  EXPECT_EQ(decodeGammaRamps(""), (std::map<uint32_t, GammaRamp>{}));
  EXPECT_EQ(decodeGammaRamps(bytes.substr(0, bytes.size() - 1)), std::nullopt);
  std::string huge = bytes;
  huge[4] = '\xFF', huge[5] = '\xFF', huge[6] = '\xFF', huge[7] = '\x7F';
  EXPECT_EQ(decodeGammaRamps(huge), std::nullopt);
}

}  // namespace
}  // namespace tavrin
