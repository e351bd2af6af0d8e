#include "features/screen_shield.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../hostcore/log_capture.h"
#include "platform/fake/fake_shield_desktop.h"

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

// Runs posted work inline: the test is the shield's main queue.
class InlineRunner final : public TaskRunner {
 public:
  void post(std::function<void()> work) override { work(); }
  bool isCurrent() const override { return true; }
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
    return ScreenShield::create(std::move(config));
  }

  std::shared_ptr<FakeShieldDesktop> desktop = std::make_shared<FakeShieldDesktop>();
  std::shared_ptr<ManualScreenChanges> changes = std::make_shared<ManualScreenChanges>();
  std::shared_ptr<SettingsStore> state = std::make_shared<SettingsStore>(
      "shield-test", std::filesystem::path(std::getenv("HOME")) / "shield-state");
  InlineRunner runner;
  std::map<uint32_t, GammaRamp> original;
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
