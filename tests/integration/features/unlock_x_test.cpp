// Remote unlock and the lock at the shield's end with the real desktop seams: XTest typing into
// the tests' lock screen on Xvfb, the lock state from the ScreenSaver mock, logind's mock on the
// system bus, the X server's own screen saver, and the session manager fed by a fake control
// channel.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/screensaver.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../unit/hostcore/log_capture.h"
#include "../../unit/session/session_fakes.h"
#include "../hostcore/x_observer.h"
#include "hostcore/log.h"
#include "platform/fake/fake_clock.h"
#include "session/session_desktop.h"
#include "session/session_manager.h"
#include "session/session_shield_policy.h"
#include "test_locker.h"

namespace tavrin {
namespace {

using test::FakeChannel;
using testing::ElementsAre;

constexpr const char* kPassword = "correct h0rse";

std::string attemptsLeft(int n) {
  return "ロックが解除されませんでした。パスワードを確かめて、もう一度入れてください（あと " +
         std::to_string(n) + " 回失敗すると、10 分受け付けなくなります）";
}

// Whether `needle` appears in any file under `root` or in any process's command line.
std::vector<std::string> placesHolding(const std::string& needle, const std::filesystem::path& root) {
  std::vector<std::string> found;
  auto holds = [&](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str().find(needle) != std::string::npos;
  };
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && holds(it->path())) found.push_back(it->path());
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto cmdline = entry.path() / "cmdline";
    if (std::filesystem::exists(cmdline, ec) && holds(cmdline)) found.push_back(cmdline);
  }
  return found;
}

class UnlockX : public testing::Test {
 protected:
  void SetUp() override {
    if (!Log::currentFile()) Log::open("korvel-host");
    seams = std::make_unique<DesktopSeams>(makeDesktopSeams(mainQueue, mainTimers));
    SessionManager::Config config;
    config.hostID = "host-1";
    config.trust = trust;
    config.mainRunner = &mainQueue;
    config.clock = &clock;  // the idle watchdog stays quiet; timers run on the session queue
    config.features = seams->features;
    config.addresses = [] { return std::vector<std::string>{}; };
    manager = SessionManager::create(std::move(config));
    connectDesktopSeams(*seams, manager);
    deviceID = trust->addDevice("Pixel", key.publicKeyDer()).id;
  }

  void TearDown() override {
    manager.reset();
    seams.reset();
    test::setScreenSaverActive(false);
  }

  template <typename F>
  auto onSession(F&& f) {
    return manager->queue().sync(std::forward<F>(f));
  }
  bool waitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (onSession(done)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::shared_ptr<FakeChannel> connect() {
    auto channel = std::make_shared<FakeChannel>("192.168.1.20", clock);
    onSession([&] { manager->accept(channel); });
    KVLEnvelope hello;
    hello.mutable_hello()->set_version(4);
    hello.mutable_hello()->set_device_id(deviceID);
    onSession([&] { channel->receive(hello); });
    KVLEnvelope response;
    const std::string nonce = onSession([&] { return channel->sent.back().auth_challenge().nonce(); });
    response.mutable_auth_response()->set_signature(
        key.sign(trust->authMessage("host-1", deviceID, nonce)));
    onSession([&] { channel->receive(response); });
    EXPECT_TRUE(waitUntil([&] { return !lockStates(*channel).empty(); }));
    return channel;
  }
  void sendUnlock(const std::shared_ptr<FakeChannel>& channel, const std::string& password) {
    KVLEnvelope e;
    e.mutable_screen_unlock()->set_password(password);
    onSession([&] { channel->receive(e); });
  }
  static std::vector<std::string> notices(const FakeChannel& channel) {
    std::vector<std::string> texts;
    for (const auto& e : channel.sent)
      if (e.has_notice()) texts.push_back(e.notice().text());
    return texts;
  }
  static std::vector<bool> lockStates(const FakeChannel& channel) {
    std::vector<bool> states;
    for (const auto& e : channel.sent)
      if (e.has_screen_lock_state()) states.push_back(e.screen_lock_state().locked());
    return states;
  }
  bool waitForNotices(const std::shared_ptr<FakeChannel>& channel, size_t count) {
    return waitUntil([&] { return notices(*channel).size() >= count; });
  }
  // The lock state as the session reads it has caught up with the desktop.
  bool waitForLocked(bool locked) {
    return waitUntil([&] { return manager->features().lockState->isLocked() == locked; });
  }

  FakeClock clock;
  SerialQueue mainQueue{"test.main"};
  QueueTimerSource mainTimers{mainQueue};
  std::unique_ptr<DesktopSeams> seams;
  std::shared_ptr<test::FakeTrust> trust = std::make_shared<test::FakeTrust>();
  test::DeviceKey key;
  std::string deviceID;
  std::shared_ptr<SessionManager> manager;
};

TEST_F(UnlockX, WrongThenBusyThenRightPasswordUnlocksTheLockScreen) {
  test::TestLocker locker(kPassword);
  ASSERT_TRUE(locker.lock());
  ASSERT_TRUE(waitForLocked(true));
  auto channel = connect();
  EXPECT_EQ(lockStates(*channel).front(), true);

  sendUnlock(channel, "wr0ng pass");
  sendUnlock(channel, "wr0ng pass");  // while the first is being judged
  ASSERT_TRUE(waitForNotices(channel, 2));
  EXPECT_THAT(onSession([&] { return notices(*channel); }),
              ElementsAre("前の解除の結果を待ってから、もう一度試してください", attemptsLeft(4)));
  EXPECT_EQ(locker.wrongAttempts(), 1);

  sendUnlock(channel, kPassword);
  EXPECT_TRUE(locker.waitUnlocked(std::chrono::seconds(30)));
  EXPECT_TRUE(waitUntil([&] { return lockStates(*channel).back() == false; }));
  Log::flush();
  const auto home = std::filesystem::path(std::getenv("HOME"));
  for (const std::string& secret : {std::string(kPassword), std::string("wr0ng pass")})
    EXPECT_THAT(placesHolding(secret, home), testing::IsEmpty()) << secret;
}

TEST_F(UnlockX, FiveWrongPasswordsCountDownThenTheDeviceIsBlocked) {
  test::TestLocker locker(kPassword);
  ASSERT_TRUE(locker.lock());
  ASSERT_TRUE(waitForLocked(true));
  auto channel = connect();
  for (size_t i = 1; i <= 5; ++i) {
    sendUnlock(channel, "wr0ng");
    ASSERT_TRUE(waitForNotices(channel, i)) << i;
  }
  sendUnlock(channel, kPassword);
  ASSERT_TRUE(waitForNotices(channel, 6));
  EXPECT_THAT(onSession([&] { return notices(*channel); }),
              ElementsAre(attemptsLeft(4), attemptsLeft(3), attemptsLeft(2), attemptsLeft(1),
                          "ロックが解除されませんでした。失敗が 5 回続いたので、10 分は受け付けません。Mac "
                          "の前で解除するか、10 分ほど待ってください",
                          "解除の試みが多すぎます。10 分ほど待つか、Mac の前で解除してください"));
  EXPECT_EQ(locker.wrongAttempts(), 5);
  EXPECT_TRUE(locker.locked());
}

TEST_F(UnlockX, NothingIsTypedIntoAnOrdinaryWindowWhenNoLockScreenHoldsTheKeyboard) {
  test::XObserver window;  // an ordinary window with the input focus
  auto channel = connect();
  // Not locked: the device only learns that.
  sendUnlock(channel, kPassword);
  ASSERT_TRUE(waitUntil([&] { return lockStates(*channel).size() == 2; }));
  EXPECT_THAT(onSession([&] { return lockStates(*channel); }), ElementsAre(false, false));

  // Reported locked, but the lock screen is gone (the computer was unlocked at the keyboard
  // and the report lags): the attempt must not type into the window.
  ASSERT_TRUE(test::setScreenSaverActive(true));
  ASSERT_TRUE(waitForLocked(true));
  sendUnlock(channel, kPassword);
  ASSERT_TRUE(waitForNotices(channel, 1));
  EXPECT_EQ(onSession([&] { return notices(*channel); }).front(),
            "Mac の画面を起こせなかったため、パスワードを打ち込めませんでした。もう一度試してください");
  EXPECT_EQ(window.typedText(), "");
  EXPECT_TRUE(window.events().empty());
}

// A screen saver that grabs the keyboard looks locked; the Shift tap that wakes a lock screen
// takes it away, and nothing after that may reach the window below it.
TEST_F(UnlockX, NoKeyThatEditsReachesAWindowWhenTheFirstKeyDismissedAScreenSaver) {
  test::XObserver window;  // an ordinary window with the input focus
  auto saver = test::TestLocker::blankingSaver();
  ASSERT_TRUE(saver->lock());
  ASSERT_TRUE(waitForLocked(true));
  auto channel = connect();
  sendUnlock(channel, kPassword);
  ASSERT_TRUE(waitUntil([&] { return lockStates(*channel).back() == false; }));
  manager->inputQueue().sync([] {});  // the attempt has been typed or given up
  ASSERT_TRUE(window.catchUp());
  for (const auto& e : window.events()) EXPECT_NE(e.type, XCB_KEY_PRESS) << int(e.detail);
  EXPECT_EQ(window.typedText(), "");
}

// The X server's own screen saver: whether it blanks the screens now.
bool screensBlanked() {
  auto conn = XConnection::open();
  if (!conn) return false;
  auto info = xreply(xcb_screensaver_query_info_reply(
      conn->get(), xcb_screensaver_query_info(conn->get(), conn->root()), nullptr));
  return info && info->state == XCB_SCREENSAVER_STATE_ON;
}

void unblank() {
  if (auto conn = XConnection::open())
    std::free(xcb_request_check(conn->get(),
                                xcb_force_screen_saver_checked(conn->get(), XCB_SCREEN_SAVER_RESET)));
}

// A shielded session ends: the shield may come down only over a locked or dark screen.
TEST_F(UnlockX, ShieldComesDownOnlyOverALockedOrBlankedScreen) {
  struct Case {
    const char* name;
    bool logindKnowsTheSession;  // logind takes the request; with no lock screen nothing locks
    bool blanked;
    std::string line;
  };
  const Case cases[] = {
      {"logind takes the lock and nothing locks", true, true,
       "screen lock asked of logind but not confirmed within 5000 ms; sleeping display instead"},
      {"the screen saver locks", false, false, "screen locked (screen saver)"},
  };
  const std::string sessionID = std::getenv("XDG_SESSION_ID");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.logindKnowsTheSession) unsetenv("XDG_SESSION_ID");
    auto channel = connect();
    KVLEnvelope shield;
    shield.mutable_screen_shield()->set_mode(KVLScreenShield::ON);
    onSession([&] { channel->receive(shield); });
    ASSERT_TRUE(waitUntil([&] { return manager->features().shield->isOn(); }));
    test::LogCapture log;
    manager->disconnect("Mac で切断");
    ASSERT_TRUE(waitUntil([&] { return !manager->features().shield->isOn(); }));
    EXPECT_EQ(screensBlanked(), c.blanked);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    setenv("XDG_SESSION_ID", sessionID.c_str(), 1);
    unblank();
    EXPECT_FALSE(screensBlanked());
    test::setScreenSaverActive(false);
    ASSERT_TRUE(waitForLocked(false));
  }
}

}  // namespace
}  // namespace tavrin
