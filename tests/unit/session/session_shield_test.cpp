// The shield policy and remote unlock driven through a real session manager, with a fake
// desktop, lock and typist, and time moved by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <cstdlib>

#include "../hostcore/log_capture.h"
#include "features/screen_shield.h"
#include "platform/fake/fake_display_power.h"
#include "platform/fake/fake_screen_lock.h"
#include "platform/fake/fake_shield_desktop.h"
#include "session/session_manager.h"
#include "session/session_shield_policy.h"
#include "session/session_unlock.h"
#include "session_fakes.h"

namespace tavrin {
namespace {

using test::DeviceKey;
using test::FakeChannel;
using testing::ElementsAre;
using testing::IsEmpty;

// With mode AUTO and no away flag, this peer counts as remote and the home peer does not.
constexpr const char* kTailscalePeer = "100.101.1.2";
constexpr const char* kHomePeer = "192.168.1.20";

// The lock state that the manager and the unlock read. It is separate from lockSource, which the
// shield policy watches: the watch made in SetUp copies changes from there to here, but a write to
// this flag reaches neither lockSource nor the manager.
class FakeLockState final : public SessionLockState {
 public:
  bool isLocked() const override { return locked; }
  bool isDisplayAsleep() const override { return false; }
  std::atomic<bool> locked{false};
};

// The session's input as far as the shield's end cares: when the session let go of it.
class ReleasingInput final : public SessionInput {
 public:
  explicit ReleasingInput(std::function<void()> released) : released_(std::move(released)) {}
  // Runs off the main queue, which is why SetUp passes a note() call that leaves the desktop
  // alone.
  void releaseAll() override { released_(); }

 private:
  std::function<void()> released_;
};

// Wires a real SessionManager, ShieldPolicy, ScreenShield and RemoteUnlock to fakes that share one
// clock and one main queue. A test connects a device, sends it messages through receive(), moves
// time with advance(), and then reads the channel's sent envelopes, the statuses and the fakes'
// counters.
class ShieldSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The tests ask about this display's panel as CRTC 101, while its shield window is listed
    // under display 1.
    desktop->addDisplay(1, 0, 1920);
    ScreenShield::Config shieldConfig;
    shieldConfig.desktop = desktop;
    shieldConfig.main = &mainQueue;
    shieldConfig.timers = &clock;
    screen = ScreenShield::create(std::move(shieldConfig));

    ShieldPolicy::Config policyConfig;
    policyConfig.shield = screen;
    policyConfig.locker = locker;
    policyConfig.lockState = lockSource;
    policyConfig.displays = displays;
    policyConfig.main = &mainQueue;
    policyConfig.clock = &clock;
    // Read through a callback, so a test can change the setting between two sessions of the same
    // policy.
    policyConfig.lockWhenShieldEnds = [this] { return lockWhenShieldEnds.load(); };
    policyConfig.giveBackScreen = [this] { note("screen given back"); };
    policy = std::make_shared<ShieldPolicy>(std::move(policyConfig));

    RemoteUnlock::Config unlockConfig;
    unlockConfig.lockState = lockState;
    unlockConfig.type = [this](std::string&& password, const std::function<bool()>& stillSafe) {
      return type(std::move(password), stillSafe);
    };
    unlockConfig.lockScreenHoldsKeyboard = [this] { return lockerHoldsKeyboard.load(); };
    unlockConfig.shield = policy;
    unlockConfig.main = &mainQueue;
    unlock = std::make_shared<RemoteUnlock>(std::move(unlockConfig));

    SessionManager::Config config;
    config.hostID = "host-1";
    config.hostName = "testhost";
    config.trust = trust;
    config.mainRunner = &mainQueue;
    config.clock = &clock;
    config.timers = &clock;
    config.addresses = [] { return std::vector<std::string>{}; };
    config.features.shield = policy;
    config.features.unlock = unlock;
    config.features.lockState = lockState;
    config.features.input = std::make_shared<ReleasingInput>([this] { note("input released", false); });
    manager = SessionManager::create(std::move(config));
    manager->onStatus = [this](const SessionManager::Status& s) { statuses.push_back(s); };
    // The manager's config needs the policy and the unlock, and both need the manager, so they are
    // built first and get it here, before any session starts.
    policy->attach(manager);
    unlock->attach(manager);
    // The lock screen comes up (or goes) and the lock watcher reports it.
    lockWatch = lockSource->watch([this](bool locked) {
      lockState->locked = locked;
      manager->lockStateChanged(locked);
    });
    // Registers the test key as a known device. connect() signs the challenge with the same key
    // and names this ID.
    deviceID = trust->addDevice("Pixel", key.publicKeyDer()).id;
  }

  // The manager's end posts its last work to the main queue: run it while the fakes it
  // reaches are still there.
  void TearDown() override {
    manager.reset();
    mainQueue.sync([] {});
  }

  // Goes through lockSource, so the policy's source, lockState and the manager agree. Tests that
  // write lockState->locked directly have to call lockStateChanged() themselves if the manager
  // should hear of it.
  void setLocked(bool locked) { lockSource->setLocked(locked); }

  // What the end of a shield did, in order; on the main queue (where the shield and the lock
  // run) with what the desktop showed then.
  void note(const std::string& what, bool onMain = true) {
    std::string line = what;
    // The desktop and the counters belong to the main queue, so a caller on another queue passes
    // false and gets the bare text. A full line reads like "screen given back (dark, locks=0,
    // sleeps=0)".
    if (onMain)
      line += std::string(desktop->isBlack(101) ? " (dark" : " (lit") + ", locks=" +
              std::to_string(locker->locks) + ", sleeps=" + std::to_string(displays->sleeps) + ")";
    std::lock_guard lock(notesMutex);
    notes.push_back(line);
  }

  // The fake lock screen: typing the right password unlocks; `duringWake` runs first, and
  // `whileTyping` after the first check, before the password is taken.
  bool type(std::string&& password, const std::function<bool()>& stillSafe) {
    if (duringWake) duringWake();
    // The copy has to come before the wipe. The wipe fills the caller's string with zero bytes and
    // keeps its length, and the copy is what the comparison below uses.
    const std::string typedPassword = password;
    password.assign(password.size(), '\0');
    if (!stillSafe()) return false;
    if (whileTyping && !whileTyping(stillSafe)) return false;
    // Reached only when the check after the wake and the hook both agree, so an empty `typed`
    // proves that no password was taken.
    typed.push_back(typedPassword);
    if (typedPassword == "right") lockState->locked = false;
    // True means that the password was typed, not that it was right: a wrong one also returns
    // true. Whether it worked shows later in the lock state, which RemoteUnlock judges after
    // kJudgeDelay.
    return true;
  }

  // Runs the call on the manager's queue and waits for its result, so that a test never touches
  // session state while the session is working on it.
  template <typename F>
  auto onSession(F&& f) {
    return manager->queue().sync(std::forward<F>(f));
  }
  void drain() {
    // One round follows work that goes from the session to the input queue and on to main. Work
    // that posts back to an earlier queue is picked up in the next round, hence three. No time
    // passes here, so timers stay pending.
    for (int i = 0; i < 3; ++i) {
      onSession([] {});
      manager->inputQueue().sync([] {});
      mainQueue.sync([] {});
    }
  }
  void advance(std::chrono::steady_clock::duration d) {
    // The clock jumps the whole distance in one call, and work that a timer posts to another queue
    // runs afterwards in drain(). A timer set by that work counts from the new time, so a chain of
    // timers needs several smaller steps.
    onSession([&] { clock.advance(d); });
    drain();
  }
  // Lets time pass while the device keeps its session alive (a ping every second).
  void advanceConnected(const std::shared_ptr<FakeChannel>& channel, std::chrono::seconds d) {
    KVLEnvelope ping;
    ping.mutable_ping()->set_client_time_ns(1);
    for (int i = 0; i < d.count(); ++i) {
      advance(std::chrono::seconds(1));
      receive(channel, ping);
    }
  }

  std::shared_ptr<FakeChannel> connect(const std::string& peer = kHomePeer) {
    auto channel = std::make_shared<FakeChannel>(peer, clock);
    onSession([&] { manager->accept(channel); });
    KVLEnvelope hello;
    hello.mutable_hello()->set_version(4);
    hello.mutable_hello()->set_device_id(deviceID);
    hello.mutable_hello()->set_device_name("Pixel");
    receive(channel, hello);
    KVLEnvelope response;
    // The signature covers the host ID, the device ID and the nonce. The host ID must equal the
    // one in the manager's config, and the nonce is read from the last envelope sent, so the
    // challenge has to be the newest message after the hello.
    response.mutable_auth_response()->set_signature(
        key.sign(trust->authMessage("host-1", deviceID, channel->sent.back().auth_challenge().nonce())));
    receive(channel, response);
    EXPECT_TRUE(onSession([&] { return manager->control() == channel; }));
    return channel;
  }
  // Delivers on the session queue and drains, so callers can check the effects as soon as this
  // returns.
  void receive(const std::shared_ptr<FakeChannel>& channel, const KVLEnvelope& envelope) {
    onSession([&] { channel->receive(envelope); });
    drain();
  }
  void shield(const std::shared_ptr<FakeChannel>& channel, KVLScreenShield::Mode mode,
              std::optional<bool> away = std::nullopt) {
    KVLEnvelope e;
    e.mutable_screen_shield()->set_mode(mode);
    // An unset flag is not the same as false: unset lets the peer address decide, while false says
    // that the device is not away, whatever its address.
    if (away) e.mutable_screen_shield()->set_away(*away);
    receive(channel, e);
  }
  void sendUnlock(const std::shared_ptr<FakeChannel>& channel, const std::string& password) {
    KVLEnvelope e;
    e.mutable_screen_unlock()->set_password(password);
    receive(channel, e);
    // Looks at the sender's own envelope, so the receiving side must clear the password in the
    // very message it was handed, not just in a copy.
    EXPECT_TRUE(e.screen_unlock().password().empty()) << "the message keeps the password";
  }

  static std::vector<std::string> notices(const FakeChannel& channel) {
    std::vector<std::string> texts;
    for (const auto& e : channel.sent) {
      if (!e.has_notice()) continue;
      // Every notice these tests provoke is an error, so the level is checked here once for all of
      // them.
      EXPECT_EQ(e.notice().level(), KVLNotice::ERROR);
      texts.push_back(e.notice().text());
    }
    return texts;
  }
  // Returns the full history of one channel in sending order. Comparing it with ElementsAre
  // therefore also catches a repeated or an extra report, and a new session starts with an empty
  // list.
  static std::vector<bool> shieldStates(const FakeChannel& channel) {
    std::vector<bool> states;
    for (const auto& e : channel.sent)
      if (e.has_screen_shield_state()) states.push_back(e.screen_shield_state().on());
    return states;
  }
  static std::vector<bool> lockStates(const FakeChannel& channel) {
    std::vector<bool> states;
    for (const auto& e : channel.sent)
      if (e.has_screen_lock_state()) states.push_back(e.screen_lock_state().locked());
    return states;
  }
  bool shieldUp() {
    // Needs both an active shield and a black panel. A shield that is on over a panel that stays
    // lit counts as not up.
    return mainQueue.sync([&] { return screen->active() && desktop->isBlack(101); });
  }
  bool cursorHidden() { return mainQueue.sync([&] { return desktop->cursorHidden; }); }

  // The clock and the main queue come first because the objects below keep raw pointers to them,
  // and members are destroyed in reverse order.
  FakeClock clock;
  SerialQueue mainQueue{"test.main"};
  std::shared_ptr<test::FakeTrust> trust = std::make_shared<test::FakeTrust>();
  DeviceKey key;
  std::string deviceID;
  std::shared_ptr<FakeShieldDesktop> desktop = std::make_shared<FakeShieldDesktop>();
  std::shared_ptr<ScreenShield> screen;
  std::shared_ptr<FakeLockSource> lockSource = std::make_shared<FakeLockSource>();
  std::unique_ptr<LockStateSource::Watch> lockWatch;
  // Takes a lock request as logind does; the lock screen then locks `lockSource` unless
  // `lockScreenListens` is false. Fails with `failure` when set.
  std::shared_ptr<FakeScreenLocker> locker = std::make_shared<FakeScreenLocker>(lockSource);
  std::shared_ptr<FakeDisplayPower> displays = std::make_shared<FakeDisplayPower>();
  std::shared_ptr<FakeLockState> lockState = std::make_shared<FakeLockState>();
  std::atomic<bool> lockWhenShieldEnds{true};
  std::atomic<bool> lockerHoldsKeyboard{true};
  std::function<void()> duringWake;
  std::function<bool(const std::function<bool()>&)> whileTyping;
  std::vector<std::string> typed;
  std::mutex notesMutex;
  std::vector<std::string> notes;
  std::shared_ptr<ShieldPolicy> policy;
  std::shared_ptr<RemoteUnlock> unlock;
  std::shared_ptr<SessionManager> manager;
  // Has no lock of its own, so tests read it after drain() has let the posted work finish.
  std::vector<SessionManager::Status> statuses;
};

// --- Shield policy ---

TEST_F(ShieldSessionTest, ModeAwayFlagAndPeerAddressDecide) {
  struct Case {
    const char* peer;
    int mode;
    std::optional<bool> away;
    bool on;
    const char* line;
  };
  // In AUTO the away flag wins over the address: the Tailscale peer with away=false gets no
  // shield, and the home peer with away=true gets one. ON and OFF ignore both. Mode 7, which the
  // enum does not know, gives no shield even though the address counts as remote.
  const Case cases[] = {
      {kTailscalePeer, KVLScreenShield::AUTO, {}, true, "shield mode=auto remote=true (by address) → true"},
      {kHomePeer, KVLScreenShield::AUTO, {}, false, "shield mode=auto remote=false (by address) → false"},
      {"127.0.0.1", KVLScreenShield::AUTO, {}, false, "shield mode=auto remote=false (by address) → false"},
      {kTailscalePeer, KVLScreenShield::AUTO, false, false, "shield mode=auto remote=false (by device) → false"},
      {kHomePeer, KVLScreenShield::AUTO, true, true, "shield mode=auto remote=true (by device) → true"},
      {kHomePeer, KVLScreenShield::ON, {}, true, "shield mode=on remote=false (by address) → true"},
      {kTailscalePeer, KVLScreenShield::OFF, true, false, "shield mode=off remote=true (by device) → false"},
      {kTailscalePeer, 7, {}, false, "shield mode=UNRECOGNIZED(7) remote=true (by address) → false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto channel = connect(c.peer);
    test::LogCapture log;
    shield(channel, KVLScreenShield::Mode(c.mode), c.away);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    EXPECT_THAT(shieldStates(*channel), ElementsAre(c.on));
    EXPECT_EQ(statuses.back().shielded, c.on);
    EXPECT_EQ(shieldUp(), c.on);
    // Each case must start unshielded. A shield kept from the case before would be reported to the
    // new session at once and add an entry to its shield states.
    onSession([&] { policy->turnOff(); });
    drain();
    EXPECT_FALSE(shieldUp());
  }
}

TEST_F(ShieldSessionTest, PointerIsHiddenOnlyWhileShieldedAndTheDeviceDrawsItsOwn) {
  auto channel = connect();
  // True means that the device draws the pointer itself. The policy remembers it until a shield
  // goes up, and then hides the host's pointer.
  onSession([&] { policy->streamStarting(true); });
  drain();
  EXPECT_FALSE(cursorHidden());  // not shielded yet
  shield(channel, KVLScreenShield::ON);
  EXPECT_TRUE(cursorHidden());
  onSession([&] { policy->streamStarting(false); });
  drain();
  EXPECT_FALSE(cursorHidden());
  onSession([&] { policy->streamStarting(true); });
  drain();
  EXPECT_TRUE(cursorHidden());
  shield(channel, KVLScreenShield::OFF);
  EXPECT_FALSE(cursorHidden());
  EXPECT_FALSE(shieldUp());
  EXPECT_THAT(mainQueue.sync([&] { return desktop->windows.size(); }), 0u);
}

TEST_F(ShieldSessionTest, LostSessionKeepsTheShieldSixtySecondsThenLocksAndTakesItDown) {
  auto channel = connect();
  shield(channel, KVLScreenShield::ON);
  test::LogCapture log;
  // The peer closing counts as a lost connection and starts the 60 s wait, unlike
  // manager->disconnect(), which is an intended end.
  onSession([&] { channel->peerClosed(); });
  drain();
  EXPECT_NE(log.text().find("shield kept for 60 s waiting for reconnect"), std::string::npos);
  // Idle, but the panels are still black: the application shows the shield with its turn-off.
  EXPECT_FALSE(statuses.back().connected);
  EXPECT_TRUE(statuses.back().shielded);
  // One second short of the limit: still dark and not locked. The next second brings the lock
  // request, and one more takes the shield down.
  advance(std::chrono::seconds(59));
  EXPECT_TRUE(shieldUp());
  EXPECT_EQ(locker->locks, 0);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(locker->locks, 1);
  EXPECT_TRUE(shieldUp());  // locked first, shield down one second later
  advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(shieldUp());
  EXPECT_FALSE(statuses.back().shielded);
  EXPECT_EQ(locker->locks, 1);
}

TEST_F(ShieldSessionTest, AHostThatStopsWaitsForNoReconnectAndLocksNothing) {
  auto channel = connect();
  shield(channel, KVLScreenShield::ON);
  test::LogCapture log;
  // Stopping the host is neither a lost connection nor an intended end of one session, so no wait
  // starts and no lock is asked for.
  manager->stop();
  mainQueue.sync([] {});
  // No grace timer of the stopped session layer is left to the policy, which outlives it; the
  // application takes the shield down as it ends.
  EXPECT_EQ(log.text().find("shield kept for"), std::string::npos);
  EXPECT_EQ(locker->locks, 0);
  EXPECT_TRUE(shieldUp());
  // Once the application has taken the shield down (its once-a-second check goes with it),
  // nothing is left waiting on a timer.
  mainQueue.sync([&] { screen->hide(); });
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ShieldSessionTest, ReconnectWithinTheGraceKeepsTheShieldAndReportsItAsShielded) {
  auto channel = connect();
  shield(channel, KVLScreenShield::ON);
  onSession([&] { channel->peerClosed(); });
  drain();
  advance(std::chrono::seconds(30));
  auto again = connect();
  // The new session is told at once that the screen is shielded, and so is the application.
  EXPECT_THAT(shieldStates(*again), ElementsAre(true));
  EXPECT_TRUE(statuses.back().connected);
  EXPECT_TRUE(statuses.back().shielded);
  // The old wait had 30 s left when the device came back, so 120 s runs well past its end. A timer
  // that the reconnect had not cancelled would show up as a lock.
  advanceConnected(again, std::chrono::seconds(120));
  EXPECT_TRUE(shieldUp());
  EXPECT_EQ(locker->locks, 0);
}

TEST_F(ShieldSessionTest, IntendedEndLocksAtOnceUnlessTheSettingSaysNo) {
  for (bool lock : {true, false}) {
    SCOPED_TRACE(lock);
    lockWhenShieldEnds = lock;
    locker->locks = 0;
    auto channel = connect();
    shield(channel, KVLScreenShield::ON);
    manager->disconnect("Mac で切断");
    drain();
    EXPECT_EQ(locker->locks, lock ? 1 : 0);
    // The setting decides about the lock alone. With or without it, the shield stays for the one
    // second before the take-down.
    EXPECT_TRUE(shieldUp());
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(shieldUp());
  }
}

TEST_F(ShieldSessionTest, ShieldStaysUntilTheLockIsConfirmedOrTheDisplaysSleepInstead) {
  struct Case {
    const char* name;
    std::string lockFailure;
    bool lockScreenListens;
    std::optional<std::string> sleepFailure;
    std::chrono::seconds upFor;  // after the end, before the one-second take-down
    int sleeps;
    bool downAtLast;
    std::string line;
  };
  // The second case is the slow one: the request succeeds, nothing locks, and the shield waits out
  // the 5000 ms before it sleeps the display. A refused request goes straight to sleep. When sleep
  // fails too, the shield is all that covers the screen, so it stays.
  const Case cases[] = {
      {"a lock screen reports the lock", "", true, {}, std::chrono::seconds(0), 0, true,
       "screen locked (fake)"},
      {"logind takes the request but nothing locks", "", false, {}, ShieldPolicy::kLockConfirmTimeout,
       1, true,
       "screen lock asked of fake but not confirmed within 5000 ms; sleeping display instead"},
      {"the lock request fails", "logind: no session; screen saver: no bus", true, {},
       std::chrono::seconds(0), 1, true,
       "screen lock failed (logind: no session; screen saver: no bus); sleeping display instead"},
      {"the lock fails and the displays cannot sleep", "logind: no session", true,
       std::string("no X server"), std::chrono::seconds(0), 1, false,
       "display sleep failed (no X server); the shield stays up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case leaves the screen locked, and a lock that is older than the request does not
    // count as its answer.
    setLocked(false);
    locker->failure = c.lockFailure;
    locker->lockScreenListens = c.lockScreenListens;
    displays->sleepFailure = c.sleepFailure;
    displays->sleeps = 0;
    auto channel = connect();
    shield(channel, KVLScreenShield::ON);
    test::LogCapture log;
    manager->disconnect("Mac で切断");
    drain();
    // Checks both sides of the limit: at 4999 ms the shield is up and nothing has been put to
    // sleep, and the last millisecond lets the wait run out.
    if (c.upFor.count() > 0) {
      advance(c.upFor - std::chrono::milliseconds(1));
      EXPECT_TRUE(shieldUp()) << "down before the lock was confirmed";
      EXPECT_EQ(displays->sleeps, 0);
      advance(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(shieldUp());
    advance(ShieldPolicy::kHideAfterLock);
    EXPECT_EQ(displays->sleeps, c.sleeps);
    EXPECT_EQ(shieldUp(), !c.downAtLast);
    EXPECT_EQ(statuses.back().shielded, !c.downAtLast);
    // A further minute shows that the outcome is final: no later timer takes down a shield that
    // had to stay, and none brings back one that has gone.
    advance(std::chrono::seconds(60));
    EXPECT_EQ(shieldUp(), !c.downAtLast);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    // The last case leaves the shield up on purpose, so it is taken down by hand.
    onSession([&] { policy->turnOff(); });
    drain();
  }
}

// The lock that lets the shield come down is the one the shield's end asked for, and it must
// still hold when the shield comes down.
TEST_F(ShieldSessionTest, OnlyALockAfterTheRequestThatStillHoldsLetsTheShieldDownUnslept) {
  struct Case {
    const char* name;
    bool lockedBefore;  // a screen saver already on (blanking, maybe without a lock)
    bool listens;       // the lock screen answers the request
    bool unlockedBeforeTakeDown;
    std::chrono::milliseconds upFor;  // after the end
    int sleeps;
    std::string line;
  };
  // With a take-down delay of one second, the first case needs 5 s for the unanswered request plus
  // 1 s, so 6 s. In the second the lock is confirmed at once but found gone after 1 s, so the
  // display is put to sleep and another second passes, 2 s in all. The third needs just the 1 s.
  const Case cases[] = {
      {"on before the request, nothing answers", true, false, false,
       ShieldPolicy::kLockConfirmTimeout + ShieldPolicy::kHideAfterLock, 1,
       "screen lock asked of fake but not confirmed within 5000 ms; sleeping display instead"},
      {"locked, then unlocked before the shield comes down", false, true, true,
       2 * ShieldPolicy::kHideAfterLock, 1,
       "the screen was no longer locked when the shield was to come down; sleeping display"},
      {"locked and still locked", false, true, false, ShieldPolicy::kHideAfterLock, 0,
       "screen locked (fake)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLocked(c.lockedBefore);
    locker->lockScreenListens = c.listens;
    displays->sleeps = 0;
    // Counts the reads that ask the lock source anew. The policy has to make one before it lights
    // the panels, as the lock it was told of may have ended since.
    const int freshReads = lockSource->freshReads;
    auto channel = connect();
    shield(channel, KVLScreenShield::ON);
    test::LogCapture log;
    manager->disconnect("Mac で切断");
    drain();
    // By now the lock is confirmed and the shield is waiting for its take-down, so the unlock
    // falls inside that wait.
    if (c.unlockedBeforeTakeDown) onSession([&] { setLocked(false); });
    // In steps, so that each step's work (done on other queues) has run before the next.
    const auto step = std::chrono::milliseconds(250);
    for (auto passed = std::chrono::milliseconds(0); passed < c.upFor - step; passed += step)
      advance(step);
    // The loop stops one step short of the end. For 1000 ms it takes three steps to 750, then 249
    // more reach 999, where the shield must still be up, and the last millisecond brings it down.
    advance(step - std::chrono::milliseconds(1));
    EXPECT_TRUE(shieldUp());
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(shieldUp());
    EXPECT_EQ(displays->sleeps, c.sleeps);
    if (c.sleeps == 0) EXPECT_GT(lockSource->freshReads, freshReads) << "not read again";
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    setLocked(false);
  }
}

// The end of a shield keeps one order: the session's input is let go, then what changes the
// screen (the virtual monitor) goes while the panels are black, then the lock (or the sleep),
// and only then the panels light.
TEST_F(ShieldSessionTest, TheShieldsEndGivesTheScreenBackBeforeTheLockOrSleepAndAfterTheInput) {
  struct Case {
    const char* name;
    std::string lockFailure;
    int sleeps;
  };
  const Case cases[] = {{"locked", "", 0}, {"asleep", "logind: no session", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locker->locks = 0;
    locker->failure = c.lockFailure;
    displays->sleeps = 0;
    auto channel = connect();
    shield(channel, KVLScreenShield::ON);
    {
      // Drops what connecting and shielding may have noted, so that the list holds the shield's
      // end alone. The lock is needed because queue threads append to it.
      std::lock_guard lock(notesMutex);
      notes.clear();
    }
    manager->disconnect("Mac で切断");
    drain();
    advance(ShieldPolicy::kHideAfterLock);
    EXPECT_FALSE(shieldUp());
    mainQueue.sync([&] { note("shield down"); });
    std::lock_guard lock(notesMutex);
    // The zero counts in the second line prove that the screen was given back before any lock or
    // sleep. Both cases end with locks=1, because the fake also counts a request that fails.
    EXPECT_THAT(notes, ElementsAre("input released",
                                   "screen given back (dark, locks=0, sleeps=0)",
                                   "shield down (lit, locks=1, sleeps=" + std::to_string(c.sleeps) + ")"));
    setLocked(false);
  }
}

// A quit, or the session's end, while the password is being typed stops the typing there: the
// lock screen never gets Return.
TEST_F(ShieldSessionTest, AQuitWhileThePasswordIsTypedStopsTheTyping) {
  lockState->locked = true;
  auto channel = connect();
  std::promise<void> typing;
  std::atomic<bool> safeAfterQuit{true};
  // Holds the typing between its first check and the moment the password is taken until the
  // manager is stopping, then asks again. The answer must now be no, and returning it makes type()
  // give up.
  whileTyping = [&](const std::function<bool()>& stillSafe) {
    typing.set_value();
    while (!manager->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    safeAfterQuit = stillSafe();
    return safeAfterQuit.load();
  };
  test::LogCapture log;
  KVLEnvelope e;
  e.mutable_screen_unlock()->set_password("right");
  // Uses onSession() without receive(), whose drain() could block on the queue where the hook is
  // waiting for the stop() below.
  onSession([&] { channel->receive(e); });
  typing.get_future().wait();
  manager->stop();
  // Read straight after stop(), so the test relies on stop() returning once the typing has ended.
  // The flag starts as true and would fail here if the hook had not finished.
  EXPECT_FALSE(safeAfterQuit);
  EXPECT_THAT(typed, IsEmpty());
  EXPECT_TRUE(lockState->locked);
  EXPECT_NE(log.text().find("unlock: the session ended; typing stopped"), std::string::npos)
      << log.text();
}

TEST_F(ShieldSessionTest, ReconnectWhileTheLockIsAwaitedKeepsTheShieldAndSleepsNothing) {
  locker->lockScreenListens = false;
  auto channel = connect();
  shield(channel, KVLScreenShield::ON);
  manager->disconnect("Mac で切断");
  drain();
  advance(std::chrono::seconds(2));
  // Two seconds into the five allowed for the lock to be confirmed. The ten seconds that follow
  // pass that limit, so a wait that outlived the reconnect would put the display to sleep.
  auto again = connect();
  advanceConnected(again, std::chrono::seconds(10));
  EXPECT_TRUE(shieldUp());
  EXPECT_EQ(displays->sleeps, 0);
  EXPECT_THAT(shieldStates(*again), ElementsAre(true));
}

TEST_F(ShieldSessionTest, TurnOffDuringTheGraceEndsTheShieldAtOnceWithoutLocking) {
  auto channel = connect();
  shield(channel, KVLScreenShield::ON);
  onSession([&] { channel->peerClosed(); });
  drain();
  // Turning the shield off by hand skips both the lock and the one-second delay. The 120 s below
  // run past the 60 s wait, so a timer left from it would show as a lock.
  onSession([&] { policy->turnOff(); });
  drain();
  EXPECT_FALSE(shieldUp());
  EXPECT_FALSE(statuses.back().shielded);
  advance(std::chrono::seconds(120));
  EXPECT_EQ(locker->locks, 0);
}

TEST_F(ShieldSessionTest, ReplacedSessionTakesTheShieldOverAsItIs) {
  auto channel = connect();
  shield(channel, KVLScreenShield::ON);
  test::LogCapture log;
  // The first session is still connected when this one takes control. No loss is seen, so no wait
  // starts, and the shield stays although the new device never asked for it.
  auto replacing = connect(kTailscalePeer);
  advanceConnected(replacing, std::chrono::seconds(120));
  EXPECT_TRUE(shieldUp());
  EXPECT_EQ(log.text().find("shield kept"), std::string::npos);
  EXPECT_EQ(locker->locks, 0);
}

TEST_F(ShieldSessionTest, TheDeviceIsToldTheShieldIsOnOnlyWhileTheStreamedDisplayIsDark) {
  auto channel = connect();
  onSession([&] { policy->streamDisplay(0); });
  // A streamed display gets no shield window, so blacking out its panel is the one way to darken
  // it. Refusing that for CRTC 101 leaves the display lit under an active shield.
  mainQueue.sync([&] { desktop->refusedCrtcs = {101}; });
  shield(channel, KVLScreenShield::ON);
  // The streamed display carries no window and its panel stays lit: not shielded.
  EXPECT_THAT(shieldStates(*channel), ElementsAre(false));
  // The two reports answer different questions: the device learns whether the streamed display is
  // dark, the application whether a shield is there to turn off.
  EXPECT_TRUE(statuses.back().shielded);  // the application still offers the turn-off
  EXPECT_TRUE(mainQueue.sync([&] { return desktop->windows.empty(); }));

  // Once the panel can be made black, the next check tells the device.
  mainQueue.sync([&] { desktop->refusedCrtcs.clear(); });
  advanceConnected(channel, ScreenShield::kCheckPeriod);
  EXPECT_THAT(shieldStates(*channel), ElementsAre(false, true));
  EXPECT_TRUE(shieldUp());

  // A night-light tool that wins over the blackout: told off again.
  mainQueue.sync([&] {
    desktop->refusedCrtcs = {101};
    // A ramp of 30000 throughout is not black, and since the CRTC refuses changes again, the next
    // check cannot restore the blackout.
    desktop->ramps[101].red.assign(256, 30000);
  });
  advanceConnected(channel, ScreenShield::kCheckPeriod);
  EXPECT_THAT(shieldStates(*channel), ElementsAre(false, true, false));

  // A session that begins under the kept shield is told what the displays show.
  onSession([&] { channel->peerClosed(); });
  drain();
  auto again = connect();
  EXPECT_THAT(shieldStates(*again), ElementsAre(false));
  shield(again, KVLScreenShield::OFF);
  // Turning the shield off is answered even though the reported state was false already, so the
  // device gets a reply to its request.
  EXPECT_THAT(shieldStates(*again), ElementsAre(false, false));
}

TEST_F(ShieldSessionTest, AStreamThatEndsGivesItsDisplayBackToTheShieldWindows) {
  auto channel = connect();
  onSession([&] { policy->streamDisplay(0); });
  shield(channel, KVLScreenShield::ON);
  EXPECT_TRUE(mainQueue.sync([&] { return desktop->windows.empty(); }));
  onSession([&] { policy->streamStopped(); });
  drain();
  EXPECT_EQ(mainQueue.sync([&] { return desktop->windowDisplays(); }), std::vector<uint32_t>{1});
  // One report is enough: the panel was black during the stream and still is when the window
  // returns, so nothing changed for the device.
  EXPECT_THAT(shieldStates(*channel), ElementsAre(true));
}

TEST_F(ShieldSessionTest, APointerHiddenUnderAKeptShieldStaysHiddenIntoTheNextSession) {
  auto channel = connect();
  onSession([&] { policy->streamStarting(true); });
  shield(channel, KVLScreenShield::ON);
  ASSERT_TRUE(cursorHidden());
  onSession([&] { channel->peerClosed(); });
  drain();
  advance(std::chrono::seconds(30));
  auto again = connect();
  EXPECT_TRUE(cursorHidden());
  // The device asks for the shield before it starts its stream: the pointer stays hidden.
  shield(again, KVLScreenShield::ON);
  EXPECT_TRUE(cursorHidden());
  // Its stream then decides: it shows the pointer in the picture.
  onSession([&] { policy->streamStarting(false); });
  drain();
  EXPECT_FALSE(cursorHidden());

  // Without a kept shield a new session starts with the pointer shown.
  shield(again, KVLScreenShield::OFF);
  onSession([&] { policy->streamStarting(true); });
  drain();
  // The pointer flag is true here but no shield is up. The next session must start with the flag
  // cleared, or turning on its shield would hide the pointer before its stream has asked for that.
  manager->disconnect("Mac で切断");
  drain();
  auto third = connect();
  shield(third, KVLScreenShield::ON);
  EXPECT_FALSE(cursorHidden());
}

TEST(ShieldPolicySetting, LockWhenShieldEndsIsTrueUnlessStoredAsFalse) {
  SettingsStore settings("lock-setting", std::filesystem::path(std::getenv("HOME")) / "lock-setting");
  EXPECT_TRUE(ShieldPolicy::lockWhenShieldEnds(settings));
  // The value must be a stored boolean false to switch locking off. The text "false" and the
  // integer 0 have the wrong type and fall back to true, the choice that locks.
  settings.set("lockWhenShieldEnds", std::string("false"));
  EXPECT_TRUE(ShieldPolicy::lockWhenShieldEnds(settings));
  settings.set("lockWhenShieldEnds", int64_t(0));
  EXPECT_TRUE(ShieldPolicy::lockWhenShieldEnds(settings));
  settings.set("lockWhenShieldEnds", false);
  EXPECT_FALSE(ShieldPolicy::lockWhenShieldEnds(settings));
}

// --- Remote unlock ---

std::string attemptsLeft(int n) {
  // n is the number of failures still allowed before the block. The first wrong password gives 4
  // and the fourth gives 1.
  return "ロックが解除されませんでした。パスワードを確かめて、もう一度入れてください（あと " +
         std::to_string(n) + " 回失敗すると、10 分受け付けなくなります）";
}
// Takes the place of a count of zero: sent for the fifth failure, the one that starts the block.
const std::string kNoneLeft =
    "ロックが解除されませんでした。失敗が 5 回続いたので、10 分は受け付けません。Mac "
    "の前で解除するか、10 分ほど待ってください";
// Answers a request that arrives during the block, whether its password is right or wrong.
const std::string kBlocked = "解除の試みが多すぎます。10 分ほど待つか、Mac の前で解除してください";
// Answers a request that arrives while an earlier one waits to be judged.
const std::string kBusy = "前の解除の結果を待ってから、もう一度試してください";
// Sent when the screen is still locked but no lock screen holds the keyboard, so typed keys could
// land elsewhere.
const std::string kNotWoken =
    "Mac の画面を起こせなかったため、パスワードを打ち込めませんでした。もう一度試してください";

TEST_F(ShieldSessionTest, FiveWrongPasswordsCountDownThenBlockForTenMinutes) {
  lockState->locked = true;
  auto channel = connect();
  test::LogCapture log;
  for (int i = 0; i < 5; ++i) {
    sendUnlock(channel, "wrong-" + std::to_string(i));
    // Lets each attempt be judged before the next is sent, which would otherwise be refused as
    // busy and not counted.
    advance(RemoteUnlock::kJudgeDelay);
  }
  EXPECT_THAT(notices(*channel), ElementsAre(attemptsLeft(4), attemptsLeft(3), attemptsLeft(2),
                                             attemptsLeft(1), kNoneLeft));
  sendUnlock(channel, "right");
  EXPECT_EQ(notices(*channel).back(), kBlocked);
  // Still five: the right password sent during the block was turned away before it got to the
  // typing.
  EXPECT_EQ(typed.size(), 5u);
  EXPECT_NE(log.text().find("unlock blocked"), std::string::npos);
  EXPECT_NE(log.text().find("unlock: after 3 s locked=true displayAsleep=false"), std::string::npos);
  EXPECT_EQ(log.text().find("wrong-"), std::string::npos);  // no password in the log

  // Ten minutes later (the device has come back meanwhile) counting starts again.
  advance(std::chrono::seconds(600));
  auto later = connect();
  sendUnlock(later, "wrong");
  advance(RemoteUnlock::kJudgeDelay);
  EXPECT_THAT(notices(*later), ElementsAre(attemptsLeft(4)));
}

TEST_F(ShieldSessionTest, SecondAttemptWhileTheFirstIsJudgedIsRefusedUncounted) {
  lockState->locked = true;
  auto channel = connect();
  sendUnlock(channel, "wrong");
  sendUnlock(channel, "wrong");
  // The refusal comes at once, while the first attempt has no verdict yet. The verdict then says
  // four left, so the refused request cost nothing.
  EXPECT_THAT(notices(*channel), ElementsAre(kBusy));
  advance(RemoteUnlock::kJudgeDelay);
  EXPECT_THAT(notices(*channel), ElementsAre(kBusy, attemptsLeft(4)));
  EXPECT_EQ(typed.size(), 1u);
}

TEST_F(ShieldSessionTest, RightPasswordUnlocksWithoutANoticeAndClearsTheFailures) {
  lockState->locked = true;
  auto channel = connect();
  sendUnlock(channel, "wrong");
  advance(RemoteUnlock::kJudgeDelay);
  sendUnlock(channel, "right");
  advance(RemoteUnlock::kJudgeDelay);
  EXPECT_THAT(notices(*channel), ElementsAre(attemptsLeft(4)));
  EXPECT_THAT(typed, ElementsAre("wrong", "right"));
  // The watcher's report follows; a wrong password later starts from five attempts again.
  manager->lockStateChanged(false);
  drain();
  EXPECT_EQ(lockStates(*channel).back(), false);
  lockState->locked = true;
  sendUnlock(channel, "wrong");
  advance(RemoteUnlock::kJudgeDelay);
  // Were the first failure still counted, this would say three left.
  EXPECT_EQ(notices(*channel).back(), attemptsLeft(4));
}

TEST_F(ShieldSessionTest, UnlockRequestOnAnUnlockedScreenOnlyGetsTheLockState) {
  auto channel = connect();
  // Counted beforehand because connecting may already have sent the lock state. What matters is
  // that the request adds exactly one.
  const size_t before = lockStates(*channel).size();
  sendUnlock(channel, "right");
  EXPECT_EQ(lockStates(*channel).size(), before + 1);
  EXPECT_EQ(lockStates(*channel).back(), false);
  EXPECT_THAT(typed, IsEmpty());
  EXPECT_THAT(notices(*channel), IsEmpty());
}

TEST_F(ShieldSessionTest, NothingIsTypedUnlessTheScreenIsStillLockedByALockScreen) {
  struct Case {
    const char* name;
    bool unlockDuringWake;
    bool lockerHoldsKeyboard;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"unlocked at the computer during the wake", true, true, {}},
      {"no lock screen holds the keyboard", false, false, {kNotWoken}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lockState->locked = true;
    lockerHoldsKeyboard = c.lockerHoldsKeyboard;
    // The case is captured by value, since the hook is a member and lives longer than the loop
    // variable.
    duringWake = [this, c] {
      if (c.unlockDuringWake) lockState->locked = false;
    };
    auto channel = connect();
    sendUnlock(channel, "right");
    advance(RemoteUnlock::kJudgeDelay);
    EXPECT_THAT(typed, IsEmpty());
    // A screen that is already unlocked needs no message, because the user got what was asked for.
    // A screen still locked without a lock screen at the keyboard earns a notice that asks for
    // another try.
    EXPECT_EQ(notices(*channel), c.notices);
  }
}

TEST_F(ShieldSessionTest, UnlockAtTheComputerDuringTheWaitCountsNothingAndForgetsFailures) {
  lockState->locked = true;
  auto channel = connect();
  sendUnlock(channel, "wrong");
  advance(RemoteUnlock::kJudgeDelay);
  sendUnlock(channel, "wrong");
  // A person unlocks at the keyboard before the attempt is judged.
  lockState->locked = false;
  manager->lockStateChanged(false);
  drain();
  // The second attempt would be judged now. The screen is open, so it adds no notice, and the
  // unlock has also wiped the first failure: the next wrong password again leaves four.
  advance(RemoteUnlock::kJudgeDelay);
  EXPECT_THAT(notices(*channel), ElementsAre(attemptsLeft(4)));
  lockState->locked = true;
  sendUnlock(channel, "wrong");
  advance(RemoteUnlock::kJudgeDelay);
  EXPECT_EQ(notices(*channel).back(), attemptsLeft(4));
}

TEST_F(ShieldSessionTest, SessionEndedDuringTheWaitStillCountsButSendsNothing) {
  lockState->locked = true;
  auto channel = connect();
  sendUnlock(channel, "wrong");
  manager->disconnect("Mac で切断");
  drain();
  // The verdict falls after the session has gone. It has nobody to tell, but the failure is still
  // recorded.
  advance(RemoteUnlock::kJudgeDelay);
  EXPECT_THAT(notices(*channel), IsEmpty());
  auto again = connect();
  sendUnlock(again, "wrong");
  advance(RemoteUnlock::kJudgeDelay);
  // Three left means two failures: the one judged after the first session ended and this one. The
  // count belongs to RemoteUnlock and not to a session, so reconnecting does not win fresh
  // attempts.
  EXPECT_EQ(notices(*again).back(), attemptsLeft(3));
}

}  // namespace
}  // namespace tavrin
