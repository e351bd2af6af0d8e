// The application model with fakes: start-up, settings, connection notices on a fake clock,
// keep-awake, launch at login, pairing links.
#include "app/host_model.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/app_texts.h"
#include "app/pairing_link.h"
#include "platform/fake/fake_clock.h"
#include "support/temp_home.h"
#include "unit/app/app_fakes.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Event = SessionManager::SessionEvent;

// The model from make() keeps raw pointers to the settings, runner and clock held here, so each
// test declares the harness before the model. The model is then destroyed first, and a test can
// still advance the clock or drain the runner after model.reset().
struct Harness {
  // The parameter hides the member of the same name, hence this->folder for the settings path. An
  // empty folder asks for a fresh one, so nothing stored by another test is found.
  explicit Harness(std::vector<std::string> args = {"tavrin-host"}, std::string folder = {})
      : folder(folder.empty() ? test::freshFolder("model") : std::filesystem::path(folder)),
        settings("com.tavrinremote.host", this->folder / "settings") {
    arguments = std::move(args);
  }

  // Builds a model from the current field values. Calling it again after model.reset() plays a
  // second launch on the same settings and support folder, and that is how the tests see what
  // survives a restart.
  std::unique_ptr<HostModel> make() {
    HostModel::Services s;
    s.settings = &settings;
    s.mainRunner = &runner;
    s.arguments = arguments;
    s.clock = &clock;
    // One fake serves as both clock and timer source, so a single advance() moves the time and
    // runs the timers that fall due.
    s.timers = &clock;
    s.notifier = notifier;
    s.keepAwake = keepAwake;
    s.loginItem = loginItem;
    s.permissions = permissions;
    s.identity = identity;
    // The failure text is read when the model asks for its listener, so a test has to set
    // listenerFailure before that, in practice before make().
    s.listener = [this](const HostIdentity&) {
      return std::make_shared<test::IdleListener>(listenerFailure);
    };
    // Answers with the field's present value, so a test can swap the interfaces between two
    // beginPairing() calls on the same model.
    s.interfaces = [this] { return interfaces; };
    s.hostName = "Studio Mac";
    s.advertise = false;
    s.supportFolder = folder / "support";
    s.features = features;
    return std::make_unique<HostModel>(std::move(s));
  }

  // Declared before settings because members are initialised in declaration order and the settings
  // path is built from it.
  std::filesystem::path folder;
  SettingsStore settings;
  std::vector<std::string> arguments;
  ManualTaskRunner runner;
  FakeClock clock;
  std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<test::CountingKeepAwake> keepAwake = std::make_shared<test::CountingKeepAwake>();
  std::shared_ptr<test::FakeLoginItem> loginItem = std::make_shared<test::FakeLoginItem>();
  std::shared_ptr<test::FixedPermissions> permissions =
      std::make_shared<test::FixedPermissions>();
  std::shared_ptr<test::RecordingFeatures> features = std::make_shared<test::RecordingFeatures>();
  std::function<HostIdentity()> identity;  // empty: the real key store in the temporary home
  InterfaceAddresses interfaces = {{"en0", "192.168.1.5"}, {"docker0", "172.17.0.1"}};
  // Non-empty text is what the listener reports as its failure, and it ends up in the status
  // detail.
  std::string listenerFailure;
};

Event began(const std::string& device) {
  Event e;
  e.kind = Event::Kind::began;
  e.device = device;
  e.via = "ローカル";
  e.peer = "127.0.0.1";
  return e;
}

// The intentional flag picks the path: true posts the notice at once, false starts the 30 second
// wait. The duration is in seconds and may have a fraction.
Event ended(const std::string& device, bool intentional, double duration = 75,
            const std::string& reason = "接続が切れました") {
  Event e;
  e.kind = Event::Kind::ended;
  e.device = device;
  e.via = "ローカル";
  e.peer = "127.0.0.1";
  e.reason = reason;
  e.duration = duration;
  e.intentional = intentional;
  return e;
}

TEST(HostModelStartUp, DefaultsHostIDAndCommandLine) {
  Harness h({"tavrin-host", "--measure", "--pair-lifetime", "60"});
  auto model = h.make();
  EXPECT_TRUE(model->notifyConnections());
  EXPECT_FALSE(model->keepAwake());
  EXPECT_TRUE(model->lockWhenShieldEnds());
  EXPECT_TRUE(model->measurementMode());
  EXPECT_EQ(model->pairLifetime(), 60);
  EXPECT_EQ(model->status().detail, "待機中");
  EXPECT_FALSE(model->status().connected);
  // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(model->hostID(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                           "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << model->hostID();
  EXPECT_EQ(h.settings.getString("hostID"), model->hostID());
  // 64 hex digits are 32 bytes. The pairing link carries the same text in its fp item.
  EXPECT_EQ(model->fingerprint().size(), 64u);
  EXPECT_NE(model->session(), nullptr);
  EXPECT_EQ(h.notifier->permissionRequests, 1) << "notices on: permission asked at start";
  // The one stored key is hostID. Defaults and command-line values must stay out of the store, or
  // a run with --measure would change later runs.
  EXPECT_TRUE(h.settings.all().size() == 1) << "start values are not written back";

  const std::string id = model->hostID();
  model.reset();
  // Two near misses: an argument that merely begins with --measure, and a --pair-lifetime with no
  // value after it, which falls back to 300 seconds.
  h.arguments = {"tavrin-host", "--measured", "--pair-lifetime"};
  model = h.make();
  EXPECT_EQ(model->hostID(), id) << "the host id is made once";
  EXPECT_FALSE(model->measurementMode()) << "only the exact argument counts";
  EXPECT_EQ(model->pairLifetime(), 300);
}

TEST(HostModelStartUp, StoredSettingsAndANotificationSettingOfAnotherType) {
  Harness h;
  // A value of the wrong type must neither break the start nor switch the notices off. Text is not
  // read as a Boolean, and the setting comes out true, as it does in an empty store.
  h.settings.set("notifyConnections", std::string("yes"));
  h.settings.set("keepAwake", true);
  h.settings.set("lockWhenShieldEnds", false);
  auto model = h.make();
  EXPECT_TRUE(model->notifyConnections());
  EXPECT_TRUE(model->keepAwake());
  EXPECT_FALSE(model->lockWhenShieldEnds());
  ASSERT_EQ(h.keepAwake->acquired, 1u) << "stored keep-awake holds the inhibitor from the start";
  EXPECT_EQ(h.keepAwake->reasons[0], "Tavrin Host：出先から接続できるように待機中");
}

TEST(HostModelStartUp, FailuresBecomeTheStatusText) {
  {
    Harness h;
    // Replaces the key store with one that throws. The constructor has to catch this and still
    // deliver a usable model, only without session, fingerprint or links.
    h.identity = []() -> HostIdentity {
      throw IdentityError(IdentityError::Kind::keyUnreadable, "key.pem: Permission denied");
    };
    auto model = h.make();
    EXPECT_EQ(model->session(), nullptr);
    EXPECT_EQ(model->fingerprint(), "");
    // rfind with position 0 can match at index 0 only, so this is a prefix test. The cause is
    // looked up separately, wherever it stands in the text.
    EXPECT_EQ(model->status().detail.rfind("証明書を用意できませんでした：", 0), 0u)
        << model->status().detail;
    EXPECT_NE(model->status().detail.find("Permission denied"), std::string::npos);
    const auto none = model->beginPairing();
    EXPECT_TRUE(none.link.empty()) << "no links without a session";
    EXPECT_TRUE(none.unreachable.empty());
    model->setKeepAwake(true);  // settings still work
    EXPECT_EQ(h.keepAwake->acquired, 1u);
  }
  {
    Harness h;
    h.listenerFailure = "bind: Address already in use";
    auto model = h.make();
    // Unlike the identity failure above, a listener that cannot start leaves the session object in
    // place. Only the status text tells the user.
    EXPECT_NE(model->session(), nullptr);
    EXPECT_EQ(model->status().detail, "起動に失敗しました：bind: Address already in use");
    EXPECT_FALSE(model->bonjourActive());
  }
}

TEST(HostModelNotices, ConnectAndIntendedDisconnectAreAnnouncedAtOnce) {
  Harness h;
  auto model = h.make();
  model->handleSessionEvent(began("Pixel 8"));
  // 75.9 seconds are cut, not rounded: the log entry holds 75 and the notice says one minute.
  model->handleSessionEvent(ended("Pixel 8", true, 75.9, "Pixel 8 で切断"));
  ASSERT_EQ(h.notifier->posted.size(), 2u);
  EXPECT_EQ(h.notifier->posted[0],
            std::make_pair(std::string("Pixel 8 が接続しました"), std::string("接続元：ローカル")));
  EXPECT_EQ(h.notifier->posted[1], std::make_pair(std::string("Pixel 8 が切断しました"),
                                                  std::string("Pixel 8 で切断（1 分）")));
  // The log has the newest entry first, while the fake notifier's list has the oldest first, so
  // the indexes run in opposite directions here.
  const auto& recent = model->recentConnections();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].event, "disconnect");
  EXPECT_EQ(recent[0].durationSec, 75);
  EXPECT_EQ(recent[0].reason, "Pixel 8 で切断");
  EXPECT_EQ(recent[1].event, "connect");
  // A connect entry has no duration at all, which is different from a duration of 0.
  EXPECT_EQ(recent[1].durationSec, std::nullopt);
  EXPECT_EQ(recent[1].peer, "127.0.0.1");
}

TEST(HostModelNotices, AnUnintendedDropIsAnnouncedAfter30SecondsUnlessTheDeviceReturns) {
  Harness h;
  auto model = h.make();
  model->handleSessionEvent(began("iPad"));
  // Drops the connect notice so that the counts below start from zero. The later rounds do the
  // same.
  h.notifier->posted.clear();

  // Stays away: one notice, 30 s after the end.
  model->handleSessionEvent(ended("iPad", false, 12));
  // 29.9 seconds is just short of the limit and the next 100 ms reach exactly 30, so the pair pins
  // the delay from both sides.
  h.clock.advance(29900ms);
  EXPECT_TRUE(h.notifier->posted.empty());
  h.clock.advance(100ms);
  ASSERT_EQ(h.notifier->posted.size(), 1u);
  EXPECT_EQ(h.notifier->posted[0], std::make_pair(std::string("iPad が切断しました"),
                                                  std::string("接続が切れました（12 秒）")));
  EXPECT_FALSE(model->disconnectNoticePending());

  // Comes back within 30 s: no notice at all, both log entries.
  h.notifier->posted.clear();
  model->handleSessionEvent(began("iPad"));
  model->handleSessionEvent(ended("iPad", false));
  // The return after 10 seconds cancels the waiting notice and is itself silent. The further 60
  // seconds show that no timer was left behind, and the single notice is the one from the first
  // began().
  h.clock.advance(10s);
  model->handleSessionEvent(began("iPad"));
  h.clock.advance(60s);
  EXPECT_EQ(h.notifier->posted.size(), 1u) << "only the first connect of this round";
  EXPECT_EQ(model->recentConnections()[0].event, "connect");
  EXPECT_EQ(model->recentConnections()[1].event, "disconnect");

  // Another device connects meanwhile: its notice shows, the first device's notice still comes.
  h.notifier->posted.clear();
  model->handleSessionEvent(ended("iPad", false));
  model->handleSessionEvent(began("Pixel"));
  model->handleSessionEvent(ended("Pixel", true, 3));  // a later end cancels the pending notice
  h.clock.advance(31s);
  // Pixel's connect and its intended end make two. A third entry would be the iPad's notice, whose
  // 30 seconds have also passed by now.
  ASSERT_EQ(h.notifier->posted.size(), 2u);
  EXPECT_EQ(h.notifier->posted[0].first, "Pixel が接続しました");
  EXPECT_EQ(h.notifier->posted[1].first, "Pixel が切断しました");

  h.notifier->posted.clear();
  model->handleSessionEvent(ended("iPad", false));
  model->handleSessionEvent(began("Pixel"));
  model->handleSessionEvent(began("iPad"));  // after another device: no longer suppressed
  h.clock.advance(31s);
  // With Pixel in between, the iPad's return neither stays silent nor stops its own timer. The
  // order is Pixel connected, iPad connected, and at 30 seconds iPad disconnected.
  ASSERT_EQ(h.notifier->posted.size(), 3u);
  EXPECT_EQ(h.notifier->posted[1].first, "iPad が接続しました");
  EXPECT_EQ(h.notifier->posted[2].first, "iPad が切断しました");
}

TEST(HostModelNotices, SettingOffLeavesOnlyLogEntries) {
  Harness h;
  auto model = h.make();
  model->setNotifyConnections(false);
  EXPECT_EQ(h.settings.getBool("notifyConnections"), false);
  model->handleSessionEvent(began("iPad"));
  model->handleSessionEvent(ended("iPad", false));
  // Goes past the 30 seconds, so a delayed notice that ignored the setting would have shown up by
  // now.
  h.clock.advance(31s);
  model->handleSessionEvent(began("iPad"));
  model->handleSessionEvent(ended("iPad", true));
  EXPECT_TRUE(h.notifier->posted.empty());
  EXPECT_EQ(model->recentConnections().size(), 4u);
  model->notify("iPad からファイルを受け取りました", "ダウンロードに保存：a.txt", true);
  EXPECT_EQ(h.notifier->posted.size(), 1u) << "file notices ignore the setting";

  const int asked = h.notifier->permissionRequests;
  // Switching on asks for permission each time, even when the setting is already on, so two calls
  // add two requests.
  model->setNotifyConnections(true);
  model->setNotifyConnections(true);
  EXPECT_EQ(h.notifier->permissionRequests, asked + 2);
}

TEST(HostModelNotices, ThePendingNoticeDiesWithTheModel) {
  Harness h;
  auto model = h.make();
  // Leaves a notice waiting when the model is destroyed. The clock belongs to the harness and
  // still runs past the due time, so the timer must have been cancelled or must find out that its
  // model is gone.
  model->handleSessionEvent(ended("iPad", false));
  model.reset();
  h.clock.advance(31s);
  EXPECT_TRUE(h.notifier->posted.empty());
}

TEST(HostModelNotices, DurationTexts) {
  // Below 60 the text is whole seconds, below 3600 whole minutes, above that hours and minutes,
  // and the rest is cut: 7325 s is 2 h, 2 min and 5 s, and the 5 s vanish. NaN counts as 0. 1e300
  // saturates at the largest 64-bit value, 9223372036854775807 s, which gives the hours and 30
  // minutes in the last case.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0 秒"},          {59.9, "59 秒"},        {-3, "-3 秒"},
               {60, "1 分"},         {3599, "59 分"},        {3600, "1 時間 0 分"},
               {7325, "2 時間 2 分"}, {NAN, "0 秒"},
               {1e300, "2562047788015215 時間 30 分"}};
  for (const auto& c : cases) EXPECT_EQ(HostModel::durationText(c.seconds), c.text) << c.seconds;
}

TEST(HostModelSettings, KeepAwakeTakesAndReleasesOneInhibitor) {
  Harness h;
  auto model = h.make();
  model->setKeepAwake(true);
  model->setKeepAwake(true);
  EXPECT_EQ(h.keepAwake->acquired, 1u);
  EXPECT_EQ(h.settings.getBool("keepAwake"), true);
  model->setKeepAwake(false);
  model->setKeepAwake(false);
  // The braces make a list with the single entry 1. A second release would add another entry and
  // fail the comparison.
  EXPECT_EQ(h.keepAwake->released, std::vector<uint32_t>{1});
  EXPECT_EQ(h.settings.getBool("keepAwake"), false);
}

TEST(HostModelSettings, LaunchAtLoginShowsTheSystemState) {
  Harness h;
  auto model = h.make();
  model->setLaunchAtLogin(true);
  EXPECT_TRUE(model->launchAtLogin());
  EXPECT_EQ(model->loginItemError(), "");
  model->setLaunchAtLogin(false);
  EXPECT_FALSE(model->launchAtLogin());

  // The item is off at this point, so the failed attempt must leave it off: launchAtLogin() tells
  // what the login item reports and not what was asked for.
  h.loginItem->failure = "/home/u/.config/autostart: Not a directory";
  model->setLaunchAtLogin(true);
  EXPECT_FALSE(model->launchAtLogin());
  EXPECT_EQ(model->loginItemError(),
            "設定できませんでした：/home/u/.config/autostart: Not a directory");
  h.loginItem->failure.clear();
  model->setLaunchAtLogin(true);
  EXPECT_EQ(model->loginItemError(), "") << "a success clears the error";
}

TEST(HostModelSettings, LockSettingAndPermissions) {
  Harness h;
  h.permissions->input = false;
  auto model = h.make();
  EXPECT_TRUE(model->screenRecordingOK());
  EXPECT_FALSE(model->accessibilityOK());
  // A permission can change while the host runs. The new answer has to be visible once
  // refreshPermissions() has been called, without a new model.
  h.permissions->input = true;
  model->refreshPermissions();
  EXPECT_TRUE(model->accessibilityOK());
  model->setLockWhenShieldEnds(false);
  EXPECT_EQ(h.settings.getBool("lockWhenShieldEnds"), false);
}

TEST(HostModelPairing, LinkTokenExpiryAndReminting) {
  Harness h({"tavrin-host", "--pair-lifetime", "120"});
  auto model = h.make();
  const auto minted = model->beginPairing();
  const std::string& link = minted.link;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      link, m,
      std::regex("kvl://pair\\?v=1&id=([0-9a-f-]{36})&n=Studio%20Mac&a=192\\.168\\.1\\.5"
                 "&p=47800&fp=([0-9a-f]{64})&t=([A-Za-z0-9_-]{22})")))
      << link;
  EXPECT_EQ(m[1], model->hostID());
  EXPECT_EQ(m[2], model->fingerprint());
  // The fake wall clock stands still between the two readings, so the expiry can be compared
  // exactly.
  EXPECT_EQ(minted.expires, h.clock.wallNow() + 120s);
  EXPECT_EQ(minted.addresses, (std::vector<std::string>{"192.168.1.5"}));
  EXPECT_TRUE(minted.unreachable.empty());
  const std::string first = m[3];

  const auto again = model->beginPairing();
  // The token is the link's last item, so its 22 characters are simply the end of the text.
  const std::string second = again.link.substr(again.link.size() - 22);
  EXPECT_NE(first, second);
  EXPECT_FALSE(model->pairing().consume(first)) << "minting again retires the first token";
  EXPECT_TRUE(model->pairing().consume(second));
  EXPECT_FALSE(model->pairing().consume(second)) << "one use";

  model->beginPairing();
  // The length of the earlier link can be reused because only the token differs between these
  // links and its length is fixed.
  const std::string third = model->beginPairing().link.substr(again.link.size() - 22);
  model->invalidatePairing();
  EXPECT_FALSE(model->pairing().consume(third)) << "closing the window forgets the token";
}

TEST(HostModelPairing, NoLinkWhenNoAddressCanBeOfferedAndTheEarlierOneStopsWorking) {
  Harness h;
  auto model = h.make();
  const std::string link = model->beginPairing().link;
  ASSERT_FALSE(link.empty());
  // Calls the session's callback directly, as if a device had just paired, to put a name in place
  // that the next beginPairing() must clear.
  model->session()->onPaired("iPad");
  ASSERT_EQ(model->pairedName(), "iPad");

  // Neither entry can be offered: eth0 has an address outside the accepted ranges, and docker0 is
  // not a network that devices join.
  h.interfaces = {{"eth0", "192.0.2.2"}, {"docker0", "172.17.0.1"}};
  const auto none = model->beginPairing();
  EXPECT_EQ(none.link, "");
  EXPECT_TRUE(none.addresses.empty());
  EXPECT_EQ(none.unreachable, pairing_link::unreachableReason(h.interfaces));
  // A failed attempt still retires the earlier token, so a link shown before the network changed
  // cannot be used afterwards.
  EXPECT_FALSE(model->pairing().consume(link.substr(link.size() - 22)));
  EXPECT_EQ(model->pairedName(), "") << "the window leaves its success state";
}

TEST(HostModelServices, LaterFeaturesAreReachedInOrder) {
  Harness h({"tavrin-host", "--measure"});
  auto model = h.make();
  // The comparison covers the order as well as the set of calls, so moving a start-up step in the
  // model fails here.
  EXPECT_EQ(h.features->calls, (std::vector<std::string>{"restore audio", "measure on",
                                                          "hook files", "drop target"}));
  h.features->calls.clear();
  // Asserted before the call because calling an empty std::function would throw.
  ASSERT_TRUE(h.features->canAccept);
  EXPECT_FALSE(h.features->canAccept()) << "no drops while no device is connected";
  model->sendFiles({"/tmp/a.txt"});
  model->setMeasurementMode(false);
  model->turnOffShield();
  int quits = 0;
  QObject::connect(model.get(), &HostModel::quitRequested, [&] { ++quits; });
  model->quit();
  EXPECT_EQ(quits, 1);
  // The host's end gives the desktop back, the speakers after the screen: quit() itself
  // touches nothing.
  EXPECT_EQ(h.features->calls, (std::vector<std::string>{"measure off", "shield off"}))
      << "files are dropped while no device is connected";

  // File notices ignore the connection setting and name the file.
  model->setNotifyConnections(false);
  // Reports are injected as the file feature would send them. The notice keeps only the last part
  // of the path, and since no device is connected, the general word 端末 stands in for its name.
  h.features->reports.onReceived("/home/u/Downloads/photo 1.jpg");
  h.features->reports.onSent("notes.txt", false, "接続が切れました");
  ASSERT_EQ(h.notifier->posted.size(), 2u);
  EXPECT_EQ(h.notifier->posted[0], std::make_pair(std::string("端末 からファイルを受け取りました"),
                                                  std::string("ダウンロードに保存：photo 1.jpg")));
  EXPECT_EQ(h.notifier->posted[1], std::make_pair(std::string("端末 に送れませんでした"),
                                                  std::string("notes.txt：接続が切れました")));
}

TEST(HostModelServices, FileDestinations) {
  EXPECT_EQ(HostModel::fileDestination(KVLHello::IPAD),
            "「ファイル」アプリ ›「この iPad 内」› Tavrin ›「受信」");
  EXPECT_EQ(HostModel::fileDestination(KVLHello::IPHONE),
            "「ファイル」アプリ ›「この iPhone 内」› Tavrin ›「受信」");
  EXPECT_EQ(HostModel::fileDestination(KVLHello::MAC), "「ダウンロード」");
  EXPECT_EQ(HostModel::fileDestination(KVLHello::ANDROID), "「Download」");
  EXPECT_EQ(HostModel::fileDestination(KVLHello::ANDROID_PHONE), "「Download」");
  // A number outside the kinds tested above must still give an answer, and it is the same one as
  // for Android.
  EXPECT_EQ(HostModel::fileDestination(static_cast<KVLHello::DeviceKind>(77)), "「Download」");
}

TEST(HostModelServices, CallbacksQueuedForAModelThatIsGoneDoNothing) {
  Harness h;
  auto model = h.make();
  int changes = 0;
  QObject::connect(model.get(), &HostModel::changed, [&] { ++changes; });
  PairedDevice device;
  device.id = "5d9e8f0a-1111-4222-8333-444455556666";
  device.name = "Old Phone";
  model->removeDevice(device);  // the store reports its list through the main runner
  h.runner.drain();
  EXPECT_GT(changes, 0);
  model->removeDevice(device);
  // The runner outlives the model, so drain() still runs what the second removeDevice() queued.
  // Such a task must notice that the model is gone before it touches it.
  model.reset();
  EXPECT_NO_FATAL_FAILURE(h.runner.drain());
}

}  // namespace
}  // namespace tavrin
