// The host's quit with the screen shield up, and the start after a quit that left the panels
// black: the ramps come back only once the screen is locked by a request of this run or the
// displays are asleep, and only while that still holds, else they stay black with their record
// stored; whatever changes the screen goes before the lock or the sleep.
#include "features/shield_end_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../hostcore/log_capture.h"
#include "features/screen_shield.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_display_power.h"
#include "platform/fake/fake_screen_lock.h"
#include "platform/fake/fake_shield_desktop.h"
#include "platform/fake/inline_runner.h"

namespace tavrin {
namespace {

// Display sleep that notes whether the panels were still black when it was asked, and can
// end as soon as they light (input that came meanwhile).
class WatchedSleep final : public DisplayPower {
 public:
  explicit WatchedSleep(std::function<bool()> dark) : dark_(std::move(dark)) {}
  bool isAsleep() override { return power.isAsleep(); }
  void wake() override { power.wake(); }
  std::optional<std::string> sleep() override {
    darkWhenAsked = dark_();
    return power.sleep();
  }
  bool sleeping() override { return power.sleeping() && !(wakesWhenLit && !dark_()); }
  FakeDisplayPower power;
  std::optional<bool> darkWhenAsked;
  bool wakesWhenLit = false;

 private:
  std::function<bool()> dark_;
};

// The desktop's lock state, which can be found unlocked as soon as the panels light.
class LockLostWhenLit final : public LockStateSource {
 public:
  LockLostWhenLit(std::shared_ptr<FakeLockSource> source, std::function<bool()> dark)
      : source_(std::move(source)), dark_(std::move(dark)) {}
  bool isLocked() override { return source_->isLocked(); }
  std::unique_ptr<Watch> watch(std::function<void(bool)> onChange) override {
    return source_->watch(std::move(onChange));
  }
  uint64_t mark() override { return source_->mark(); }
  bool lockedSince(uint64_t mark, bool fresh) override {
    return source_->lockedSince(mark, fresh) && !(lostWhenLit && !dark_());
  }
  bool lostWhenLit = false;

 private:
  std::shared_ptr<FakeLockSource> source_;
  std::function<bool()> dark_;
};

class ShieldEndGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    desktop->addDisplay(1, 0, 1920);
    original = desktop->ramps;
    lockWatch = lockSource->watch([this](bool locked) {
      if (locked) darkWhenLocked = desktop->isBlack(101);
    });
  }

  std::shared_ptr<ScreenShield> make(std::shared_ptr<SettingsStore> store) {
    ScreenShield::Config config;
    config.desktop = desktop;
    config.main = &runner;
    config.state = std::move(store);
    config.timers = &clock;
    return ScreenShield::create(std::move(config));
  }

  ShieldEndGuard guard() {
    ShieldEndGuard::Config config;
    config.locker = locker;
    config.lockState = lockState;
    config.displays = displays;
    config.clock = &clock;
    config.pause = [this](std::chrono::milliseconds d) {
      waited += d;
      clock.advance(d);
    };
    return ShieldEndGuard(std::move(config));
  }

  std::shared_ptr<FakeShieldDesktop> desktop = std::make_shared<FakeShieldDesktop>();
  std::shared_ptr<SettingsStore> state = std::make_shared<SettingsStore>(
      "shield-guard-test", std::filesystem::path(std::getenv("HOME")) / "shield-guard-state");
  std::shared_ptr<FakeLockSource> lockSource = std::make_shared<FakeLockSource>();
  std::shared_ptr<LockLostWhenLit> lockState =
      std::make_shared<LockLostWhenLit>(lockSource, [this] { return desktop->isBlack(101); });
  std::shared_ptr<FakeScreenLocker> locker = std::make_shared<FakeScreenLocker>(lockSource);
  std::shared_ptr<WatchedSleep> displays =
      std::make_shared<WatchedSleep>([this] { return desktop->isBlack(101); });
  InlineRunner runner;
  FakeClock clock;
  std::map<uint32_t, GammaRamp> original;
  std::optional<bool> darkWhenLocked;
  std::unique_ptr<LockStateSource::Watch> lockWatch;
  std::chrono::milliseconds waited{0};
};

TEST_F(ShieldEndGuardTest, QuitWhileShieldedGivesTheRampsBackOnlyLockedOrAsleepElseLeavesThemDark) {
  struct Case {
    const char* name;
    bool lockedBefore;  // a screen saver already on before the request
    std::string lockFailure;
    bool listens;
    std::optional<std::string> sleepFailure;
    bool lockSetting;
    bool answers;  // the X server is still there
    int locks, sleeps;
    bool restored;
    std::string line;
  };
  const Case cases[] = {
      {"locked", false, "", true, {}, true, true, 1, 0, true, "screen locked (fake)"},
      {"asked, nothing locks", false, "", false, {}, true, true, 1, 1, true,
       "screen lock asked of fake but not confirmed within 2500 ms; sleeping display instead"},
      {"a screen saver on before the request", true, "", false, {}, true, true, 1, 1, true,
       "screen lock asked of fake but not confirmed within 2500 ms; sleeping display instead"},
      {"lock fails", false, "no logind", true, {}, true, true, 1, 1, true,
       "screen lock failed (no logind); sleeping display instead"},
      {"neither lock nor sleep", false, "no logind", true, "no DPMS", true, true, 1, 1, false,
       "display sleep failed (no DPMS); the panels stay black"},
      {"the setting says no lock", false, "", true, {}, false, true, 0, 0, true, ""},
      {"the X server is gone", false, "", true, {}, true, false, 0, 0, false,
       "the desktop no longer answers; the shield is left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->remove(ScreenShield::kSavedRampsKey);
    desktop->ramps = original;
    desktop->answers = true;
    lockSource->setLocked(c.lockedBefore);
    locker->locks = 0;
    locker->failure = c.lockFailure;
    locker->lockScreenListens = c.listens;
    displays->power.sleeps = 0;
    displays->power.sleepFailure = c.sleepFailure;
    displays->darkWhenAsked.reset();
    darkWhenLocked.reset();
    waited = {};
    test::LogCapture log;
    {
      auto shield = make(state);
      shield->show();
      ASSERT_TRUE(desktop->isBlack(101));
      desktop->answers = c.answers;
      auto g = guard();
      endShieldForQuit(*shield, g, c.lockSetting);
      EXPECT_EQ(locker->locks, c.locks);
      EXPECT_EQ(displays->power.sleeps, c.sleeps);
      if (c.locks && c.listens && c.lockFailure.empty()) EXPECT_EQ(darkWhenLocked, true);
      if (c.sleeps) EXPECT_EQ(displays->darkWhenAsked, true) << "lit before the displays slept";
      EXPECT_LE(waited, ShieldEndGuard::kLockWait);
      EXPECT_EQ(desktop->ramps == original, c.restored);
      EXPECT_TRUE(shield->active() == false);
    }
    // The process ends: what stayed black stays black, with its record for the next start.
    EXPECT_EQ(desktop->isBlack(101), !c.restored);
    EXPECT_EQ(state->contains(ScreenShield::kSavedRampsKey), !c.restored);
    if (!c.line.empty()) EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    lockSource->setLocked(false);
  }
}

// The virtual monitor's removal moves the pointer, and a pointer move is input that would end a
// sleep begun before it: what changes the screen goes first, with the panels still black.
TEST_F(ShieldEndGuardTest, WhatChangesTheScreenGoesWhileThePanelsAreBlackBeforeTheLockOrSleep) {
  struct Case {
    const char* name;
    std::string lockFailure;
    int sleeps;
  };
  const Case cases[] = {{"locked", "", 0}, {"asleep", "no logind", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->ramps = original;
    locker->locks = 0;
    locker->failure = c.lockFailure;
    displays->power.sleeps = 0;
    displays->power.asleep = false;
    std::vector<std::string> seen;
    auto giveBack = [&] {
      seen.push_back(std::string(desktop->isBlack(101) ? "dark" : "lit") + " locks=" +
                     std::to_string(locker->locks) + " sleeps=" +
                     std::to_string(displays->power.sleeps));
      displays->power.asleep = false;  // the pointer moved off the removed output
    };
    {
      auto shield = make(state);
      shield->show();
      auto g = guard();
      endShieldForQuit(*shield, g, true, giveBack);
      EXPECT_FALSE(shield->active());
    }
    EXPECT_THAT(seen, testing::ElementsAre("dark locks=0 sleeps=0"));
    EXPECT_EQ(locker->locks, 1);
    EXPECT_EQ(displays->power.sleeps, c.sleeps);
    if (c.sleeps) EXPECT_TRUE(displays->power.sleeping()) << "woken after the sleep";
    EXPECT_TRUE(desktop->ramps == original);
    EXPECT_FALSE(state->contains(ScreenShield::kSavedRampsKey));
    lockSource->setLocked(false);
  }
}

// Read again once the panels have lit: a lock or a sleep that no longer holds has them black
// again, their ramps stored, and the quit leaves them so for the next start.
TEST_F(ShieldEndGuardTest, PanelsThatLightOverADesktopNoLongerSafeGoBlackAgain) {
  struct Case {
    const char* name;
    std::string lockFailure;
    std::string line;
  };
  const Case cases[] = {
      {"unlocked as the panels lit", "", "the screen was no longer locked once the panels lit"},
      {"woken as the panels lit", "no logind", "the screen was awake once the panels lit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->ramps = original;
    locker->failure = c.lockFailure;
    lockState->lostWhenLit = true;
    displays->wakesWhenLit = true;
    test::LogCapture log;
    {
      auto shield = make(state);
      shield->show();
      auto g = guard();
      endShieldForQuit(*shield, g, true);
      EXPECT_FALSE(shield->active());
    }
    EXPECT_TRUE(desktop->isBlack(101));
    EXPECT_TRUE(state->contains(ScreenShield::kSavedRampsKey));
    EXPECT_NE(log.text().find("the panels lit over a desktop neither locked nor asleep; black again"),
              std::string::npos) << log.text();
    EXPECT_NE(log.text().find(c.line + "; the panels stay black"), std::string::npos) << log.text();
    // The next start gives them back once it has made the desktop safe.
    lockState->lostWhenLit = false;
    displays->wakesWhenLit = false;
    auto next = make(state);
    next->restoreLeftBlackout([this] { return !guard().lockOrSleep(); });
    EXPECT_TRUE(desktop->ramps == original);
    lockSource->setLocked(false);
  }
}

// A start that finds ramps a shielded run left black locks the screen, or puts the displays to
// sleep, before it lights the panels; when it can do neither they stay black, recorded. A record
// whose panels were lit since (the X server restarted) asks for neither and is dropped.
TEST_F(ShieldEndGuardTest, TheNextStartLocksOrSleepsBeforeGivingBackRampsLeftBlack) {
  struct Case {
    const char* name;
    bool litSince;
    std::string lockFailure;
    std::optional<std::string> sleepFailure;
    int locks, sleeps;
    bool restored;
  };
  const Case cases[] = {
      {"locked", false, "", {}, 1, 0, true},
      {"asleep", false, "no logind", {}, 1, 1, true},
      {"neither", false, "no logind", "no DPMS", 1, 1, false},
      {"lit since: a new X server", true, "", {}, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->ramps = original;
    {
      auto shield = make(state);
      shield->show();
      shield->leaveDark();  // a quit that could make nothing safe
    }
    ASSERT_TRUE(desktop->isBlack(101));
    if (c.litSince) desktop->ramps = original;
    locker->locks = 0;
    locker->failure = c.lockFailure;
    displays->power.sleeps = 0;
    displays->power.sleepFailure = c.sleepFailure;
    darkWhenLocked.reset();
    // The next run reads the store from disk.
    auto reread = std::make_shared<SettingsStore>(state->domain(), state->file().parent_path());
    auto next = make(reread);
    next->restoreLeftBlackout([this] { return !guard().lockOrSleep(); });
    EXPECT_EQ(locker->locks, c.locks);
    if (c.locks && c.lockFailure.empty()) EXPECT_EQ(darkWhenLocked, true);
    EXPECT_EQ(displays->power.sleeps, c.sleeps);
    if (c.sleeps) EXPECT_EQ(displays->darkWhenAsked, true);
    EXPECT_EQ(desktop->ramps == original, c.restored);
    EXPECT_EQ(reread->contains(ScreenShield::kSavedRampsKey), !c.restored);
    lockSource->setLocked(false);
    state = reread;
  }
  state->remove(ScreenShield::kSavedRampsKey);
}

}  // namespace
}  // namespace tavrin
