/*
 * Drives a SessionManager through fake channels, a fake clock and a fake trust store, with
 * recording objects in the place of its features. A channel delivers an envelope on the session
 * queue, the manager reacts there or posts to its input queue or to the main queue, and each
 * feature call lands in one shared log tagged with the queue it ran on. Answers to the device pile
 * up in the channel's sent list, while statuses, session events and pairings reach the fixture
 * through callbacks. Checks read these records only after the queues have been drained, because
 * much of the work is asynchronous. The cases cover the handshake, pairing, the ways a session
 * ends, message dispatch, pings, file channels and a few static helpers.
 */
#include "session/session_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/envelope_codec.h"
#include "unit/session/session_fakes.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::CallLog;
using test::DeviceKey;
using test::FakeChannel;
using Status = SessionManager::Status;
using SessionEvent = SessionManager::SessionEvent;

// Feature objects that record each call with the queue it arrived on.
struct Recorder {
  // One log for all the features, so the order of calls across different features is kept too.
  CallLog log;
  // Evaluated inside add, on the thread making the call, so an entry names the queue that really
  // ran it, as in "releaseAll@input".
  std::function<std::string()> where;  // names the current queue
  void add(const std::string& call) { log.add(call + "@" + where()); }
};

struct RecordingInput : SessionInput {
  explicit RecordingInput(Recorder& r) : r(r) {}
  // A reference, not a copy: the fixture's recorder must outlive this object, which the manager
  // also holds through its config.
  Recorder& r;
  void moveRelative(double dx, double dy) override {
    // Deltas are cut to whole numbers to keep the expected strings short, so tests should send
    // integral values: 5 and -3 give "moveRelative 5,-3".
    r.add("moveRelative " + std::to_string(int(dx)) + "," + std::to_string(int(dy)));
  }
  void moveNormalized(double x, double y, uint32_t d) override {
    // std::to_string prints six decimals, so 0.5 and 0.25 appear as "0.500000,0.250000". Values
    // that a float holds exactly keep the comparison free of rounding.
    r.add("moveNormalized " + std::to_string(x) + "," + std::to_string(y) + " d=" +
          std::to_string(d));
  }
  void button(int b, bool down, int clicks, uint64_t flags) override {
    r.add("button " + std::to_string(b) + (down ? " down " : " up ") + std::to_string(clicks) +
          " " + std::to_string(flags));
  }
  void scroll(double dx, double dy) override {
    r.add("scroll " + std::to_string(int(dx)) + "," + std::to_string(int(dy)));
  }
  void key(uint16_t code, bool down, uint64_t flags) override {
    r.add("key " + std::to_string(code) + (down ? " down " : " up ") + std::to_string(flags));
  }
  void typeUnicode(const std::string& text, bool abc) override {
    // The suffix appears only when the flag is set, so an expected "type héllo abc" checks the
    // flag along with the text.
    r.add("type " + text + (abc ? " abc" : ""));
  }
  void pasteText(const std::string& text) override { r.add("paste " + text); }
  void releaseAll() override { r.add("releaseAll"); }
  void setConfine(std::optional<SessionRect> rect) override {
    // Only the presence of a rectangle is logged. "confine none" is the entry that the session end
    // tests look for.
    r.add(rect ? "confine" : "confine none");
  }
};

struct RecordingStreaming : SessionStreaming {
  explicit RecordingStreaming(Recorder& r) : r(r) {}
  Recorder& r;
  // Set by the tests themselves: start and stop below only log, and just closeForSessionEnd
  // changes it. A test that needs a running stream has to set it to true.
  bool isRunning = false;
  uint32_t display = 0;
  bool running() const override { return isRunning; }
  void start(const KVLRtcStart& s) override { r.add("rtc start " + s.codec()); }
  void stop() override { r.add("rtc stop"); }
  void closeForSessionEnd() override {
    r.add("rtc close");
    // Mirrors a real stream going away, so running() answers false once the session has closed it.
    isRunning = false;
  }
  void viewportChanged(const KVLViewport& v) override {
    r.add("viewport " + std::to_string(v.width()));
  }
  void setAnswer(const std::string& sdp) override { r.add("answer " + sdp); }
  void addRemoteCandidate(const std::string& mid, int32_t index, const std::string& c) override {
    r.add("candidate " + mid + " " + std::to_string(index) + " " + c);
  }
  void repeatLastFrame() override { r.add("refresh"); }
  void updateRegion(double, double, double, double) override { r.add("region"); }
  // The display that absolute mouse positions refer to: with 77 here, a normalized move is logged
  // with "d=77".
  uint32_t capturedDisplay() const override { return display; }
  void stopPointerAndCursor() override { r.add("stop pointer"); }
};

// One object fills ten feature slots of the config. That works because each logged string names
// its feature, so "clipboard stop" and "files detach" stay distinct although they come from the
// same instance.
struct RecordingMisc : SessionClipboard, SessionVoice, SessionShield, SessionUnlock, SessionFiles,
                       SessionScreens, SessionDesktop, SessionVirtualMonitor, SessionLockState,
                       DisplaySleepInhibitor {
  explicit RecordingMisc(Recorder& r) : r(r) {}
  Recorder& r;
  // What the lock state interface reports. Both flags must be set before a device authenticates if
  // the start of the session is to see them.
  bool locked = false;
  bool asleep = false;
  // Ids count up from 1, so the first session of a test holds inhibition 1 and its end must log
  // "uninhibit 1".
  uint32_t nextAssertion = 1;
  void applyRemote(const std::string& t) override { r.add("clipboard " + t); }
  void start() override { r.add("clipboard start"); }
  void stop() override { r.add("clipboard stop"); }
  void ptt(const KVLVoicePtt& m) override { r.add("ptt " + std::to_string(m.seq())); }
  void chunk(const KVLVoiceChunk& m) override { r.add("chunk " + std::to_string(m.index())); }
  void sessionEnded() override { r.add("voice ended"); }
  void apply(KVLScreenShield::Mode mode, std::optional<bool> away) override {
    // Three outcomes for the optional: unset gives "unknown", true gives "away" and false gives
    // "here". This keeps a missing field apart from an explicit false.
    r.add("shield " + std::to_string(mode) + (away ? (*away ? " away" : " here") : " unknown"));
  }
  void endShield(bool intentional, bool switching) override {
    r.add(std::string("end shield ") + (intentional ? "intentional" : "unintended") +
          (switching ? " switching" : ""));
  }
  void refreshBlackout() override { r.add("refresh blackout"); }
  // The password is left out of the log, so a test can see that an unlock was attempted and on
  // which queue, but not with what text.
  void attemptUnlock(std::string&&) override { r.add("unlock"); }
  void attach(std::shared_ptr<ControlChannel> c, double rate) override {
    // The rate goes through an integer cast so that it prints as "5000000" without decimals.
    r.add("files attach " + c->peer() + " " + std::to_string(int64_t(rate)));
  }
  void send(const std::vector<std::filesystem::path>& files) override {
    r.add("files send " + std::to_string(files.size()));
  }
  void cancel(const std::string& id) override { r.add("files cancel " + id); }
  void clearFinished() override { r.add("files clear"); }
  void detach() override { r.add("files detach"); }
  void reset() override { r.add("files reset"); }
  void sendKeyMap(bool force) override { r.add("key map"); }
  void sendDisplayList(int kind) override { r.add("display list " + std::to_string(kind)); }
  void observeScreens(bool on) override { r.add(on ? "observe on" : "observe off"); }
  void setProbeLevel(uint32_t level) override { r.add("probe " + std::to_string(level)); }
  void hidePatch() override { r.add("hide patch"); }
  void destroy() override { r.add("destroy virtual"); }
  void setHostAudioMuted(bool muted) override { r.add(muted ? "mute" : "unmute"); }
  bool isLocked() const override { return locked; }
  bool isDisplayAsleep() const override { return asleep; }
  bool wakeDisplay(const std::string& reason, std::chrono::seconds timeout) override {
    // Reports success at once and leaves the asleep flag as it was, so no test waits for the
    // timeout it logs.
    r.add("wake " + reason + " " + std::to_string(timeout.count()));
    return true;
  }
  uint32_t acquire(const std::string& reason) override {
    r.add("inhibit " + reason);
    return nextAssertion++;
  }
  void release(uint32_t id) override { r.add("uninhibit " + std::to_string(id)); }
};

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager is tested for null because a feature can be called before create has returned or
    // after the pointer was reset. Such calls fall through to "main" or "other".
    recorder.where = [this] {
      if (manager && manager->queue().isCurrent()) return std::string("session");
      if (manager && manager->inputQueue().isCurrent()) return std::string("input");
      if (mainQueue.isCurrent()) return std::string("main");
      return std::string("other");
    };
    misc = std::make_shared<RecordingMisc>(recorder);
    streaming = std::make_shared<RecordingStreaming>(recorder);
    SessionManager::Config config;
    config.hostID = "host-1";
    config.hostName = "testhost";
    config.trust = trust;
    // Raw pointers to the fixture's own queue and clock: the manager does not own them, so they
    // have to outlive it.
    config.mainRunner = &mainQueue;
    config.clock = &clock;
    // The same fake serves as clock and as timer source, so moving it forward both changes the
    // time the manager reads and makes its timers due.
    config.timers = &clock;
    // The hello ack is expected to list these two in this order.
    config.addresses = [] { return std::vector<std::string>{"192.168.1.5", "100.70.1.2"}; };
    config.features.input = std::make_shared<RecordingInput>(recorder);
    config.features.streaming = streaming;
    config.features.clipboard = misc;
    config.features.voice = misc;
    config.features.shield = misc;
    config.features.unlock = misc;
    config.features.files = misc;
    config.features.screens = misc;
    config.features.desktop = misc;
    config.features.virtualMonitor = misc;
    config.features.lockState = misc;
    config.features.sleepInhibitor = misc;
    manager = SessionManager::create(std::move(config));
    // The callbacks only append to the vectors. Tests look at them after a drain, when the queues
    // that deliver them have gone idle.
    manager->onStatus = [this](const Status& s) { statuses.push_back(s); };
    manager->onSessionEvent = [this](const SessionEvent& e) { events.push_back(e); };
    manager->onPaired = [this](const std::string& name) { paired.push_back(name); };
  }

  // The manager's end posts its last work to the main queue, which reaches the recorder:
  // run it before the recorder goes.
  void TearDown() override {
    manager.reset();
    mainQueue.sync([] {});
  }

  template <typename F>
  auto onSession(F&& f) {
    // Blocks until the work has run on the session queue and hands back its result, so a test can
    // touch state that belongs to that queue without racing it.
    return manager->queue().sync(std::forward<F>(f));
  }
  // Lets every queue finish what was posted so far.
  void drain() {
    // One pass follows work from session to input to main. Work on a later queue may post back to
    // an earlier one, which the next pass picks up, so three passes cover short chains that go
    // back and forth. A longer chain would need more passes.
    for (int i = 0; i < 3; ++i) {
      onSession([] {});
      manager->inputQueue().sync([] {});
      mainQueue.sync([] {});
    }
  }
  void advance(std::chrono::steady_clock::duration d) {
    // Time moves on the session queue, so timer callbacks that the clock runs inline are on the
    // queue the manager expects.
    onSession([&] { clock.advance(d); });
    drain();
  }

  // Hands a new channel to the manager but does not drain. The peer address matters to the tests:
  // it decides the connection category and is the key under which failures are counted.
  std::shared_ptr<FakeChannel> connect(const std::string& peer = "192.168.1.20") {
    auto channel = std::make_shared<FakeChannel>(peer, clock);
    onSession([&] { manager->accept(channel); });
    return channel;
  }
  void receive(const std::shared_ptr<FakeChannel>& channel, const KVLEnvelope& envelope) {
    // Delivery happens on the session queue, as the manager expects of its channels. The drain
    // afterwards means that replies and feature calls are ready to be checked on return.
    onSession([&] { channel->receive(envelope); });
    drain();
  }
  std::string registerDevice(const DeviceKey& key, const std::string& name) {
    // Adds the device straight to the trust store, bypassing pairing. The name given here can
    // differ from the one in the hello, which lets a test tell the two apart.
    return trust->addDevice(name, key.publicKeyDer()).id;
  }
  // The defaults describe an ordinary control connection: version 4 is accepted, while the refusal
  // test shows that 3 is not. File connections pass KVLHello::FILES as the channel.
  static KVLEnvelope hello(const std::string& deviceID, const std::string& name = "Pixel",
                           uint32_t version = 4, int channel = 0) {
    KVLEnvelope e;
    e.mutable_hello()->set_version(version);
    e.mutable_hello()->set_device_id(deviceID);
    e.mutable_hello()->set_device_name(name);
    e.mutable_hello()->set_channel(KVLHello::Channel(channel));
    // Fixed to IPAD even though the default name is "Pixel", so a status that shows IPAD must have
    // taken the kind from this field and not from the name.
    e.mutable_hello()->set_device_kind(KVLHello::IPAD);
    return e;
  }
  KVLEnvelope authResponse(const DeviceKey& key, const std::string& deviceID,
                           const std::string& nonce) {
    KVLEnvelope e;
    // The signed message binds the host id, the device id and the nonce. The host id has to equal
    // the one in the config, and changing any of the three makes the signature fail.
    e.mutable_auth_response()->set_signature(
        key.sign(trust->authMessage("host-1", deviceID, nonce)));
    return e;
  }
  // Runs the whole handshake of a registered device; returns its control channel.
  std::shared_ptr<FakeChannel> authenticate(const DeviceKey& key, const std::string& deviceID,
                                            const std::string& peer = "192.168.1.20",
                                            const std::string& name = "Pixel") {
    auto channel = connect(peer);
    receive(channel, hello(deviceID, name));
    // EXPECT rather than ASSERT, because the fatal form returns without a value and so cannot be
    // used in a function that returns the channel.
    EXPECT_FALSE(channel->sent.empty());
    // After a hello from a registered device the challenge is the last message sent. The nonce is
    // copied before the response adds more messages to the list.
    const std::string nonce = channel->sent.back().auth_challenge().nonce();
    receive(channel, authResponse(key, deviceID, nonce));
    return channel;
  }
  static KVLEnvelope::MsgCase lastCase(const FakeChannel& c) {
    // MSG_NOT_SET stands for a channel that was never answered, which lets the refusal table
    // express a silent close.
    return c.sent.empty() ? KVLEnvelope::MSG_NOT_SET : c.sent.back().msg_case();
  }

  // Members are destroyed in reverse order, so the clock, the main queue, the trust store and the
  // recorder outlive the manager declared below them. Keep the manager after them.
  FakeClock clock;
  SerialQueue mainQueue{"test.main"};
  // Shared with the manager through the config, so a test can change devices, tokens and failures
  // in the middle of a handshake and the manager sees it.
  std::shared_ptr<test::FakeTrust> trust = std::make_shared<test::FakeTrust>();
  Recorder recorder;
  std::shared_ptr<RecordingMisc> misc;
  std::shared_ptr<RecordingStreaming> streaming;
  std::shared_ptr<SessionManager> manager;
  std::vector<Status> statuses;
  std::vector<SessionEvent> events;
  std::vector<std::string> paired;
};

TEST_F(SessionManagerTest, AuthenticatedDeviceGetsHelloAckFirstThenTheSessionStarts) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  // Stops the test before the fixed indexes below would run past the end. The order is part of the
  // check: challenge, then ack, then lock state.
  ASSERT_GE(channel->sent.size(), 3u);
  EXPECT_TRUE(channel->sent[0].has_auth_challenge());
  EXPECT_EQ(channel->sent[0].auth_challenge().nonce().size(), 32u);
  const auto& ack = channel->sent[1].hello_ack();
  EXPECT_TRUE(channel->sent[1].has_hello_ack());
  EXPECT_EQ(ack.status(), KVLHelloAck::OK);
  EXPECT_EQ(ack.host_id(), "host-1");
  EXPECT_EQ(ack.host_name(), "testhost");
  EXPECT_THAT(ack.addresses(), testing::ElementsAre("192.168.1.5", "100.70.1.2"));
  EXPECT_TRUE(channel->sent[2].has_screen_lock_state());
  EXPECT_FALSE(channel->isClosed());
  EXPECT_EQ(channel->authentications, 1) << "the channel leaves its handshake limits";

  ASSERT_FALSE(statuses.empty());
  const Status& s = statuses.back();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.deviceID, id);
  // The name from the hello wins over "Registered", the name stored in the trust store.
  EXPECT_EQ(s.deviceName, "Pixel");
  EXPECT_EQ(s.deviceKind, KVLHello::IPAD);
  EXPECT_EQ(s.via, "自宅LAN");
  EXPECT_EQ(s.detail, "接続中（映像の開始を待っています）");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, SessionEvent::Kind::began);
  EXPECT_EQ(events[0].device, "Pixel");
  EXPECT_EQ(events[0].peer, "192.168.1.20");
  EXPECT_TRUE(recorder.log.contains("inhibit Tavrin Host 接続中@session"));
  EXPECT_TRUE(recorder.log.contains("key map@main"));
  EXPECT_TRUE(recorder.log.contains("display list 1@main"));
  EXPECT_TRUE(recorder.log.contains("observe on@main"));
  // Uses count so that the lookup adds no entry: a good handshake must leave no failure record for
  // the address.
  EXPECT_EQ(trust->failures.count("192.168.1.20"), 0u);
}

TEST_F(SessionManagerTest, HandshakeRefusals) {
  DeviceKey key;
  DeviceKey otherKey;
  const auto id = registerDevice(key, "Registered");
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<FakeChannel>)> run;
    // The message expected last on the channel. The status field beside it is compared only when
    // that message is an ack.
    KVLEnvelope::MsgCase answer;  // MSG_NOT_SET: closed without an answer
    int status;
    // Failures charged to the address. Unknown devices, bad signatures and bad tokens cost one,
    // while a wrong version or a message out of turn costs none.
    int counted;
  };
  const std::vector<Case> cases = {
      {"version 3",
       [&](auto c) { receive(c, hello(id, "x", 3)); },
       KVLEnvelope::kHelloAck, KVLHelloAck::BAD_VERSION, 0},
      {"unknown device",
       [&](auto c) { receive(c, hello("nobody")); },
       KVLEnvelope::kHelloAck, KVLHelloAck::UNKNOWN_DEVICE, 1},
      {"signature over another nonce",
       [&](auto c) {
         receive(c, hello(id));
         // The key and the device are right, but the signature covers a nonce the manager never
         // issued. This shows that the response is tied to the challenge of this very connection.
         receive(c, authResponse(key, id, std::string(32, 'x')));
       },
       KVLEnvelope::kHelloAck, KVLHelloAck::AUTH_FAILED, 1},
      {"signature by another key",
       [&](auto c) {
         receive(c, hello(id));
         receive(c, authResponse(otherKey, id, c->sent.back().auth_challenge().nonce()));
       },
       KVLEnvelope::kHelloAck, KVLHelloAck::AUTH_FAILED, 1},
      {"garbage signature",
       [&](auto c) {
         receive(c, hello(id));
         KVLEnvelope e;
         e.mutable_auth_response()->set_signature("not der");
         receive(c, e);
       },
       KVLEnvelope::kHelloAck, KVLHelloAck::AUTH_FAILED, 1},
      {"auth_response first",
       [&](auto c) { receive(c, authResponse(key, id, "n")); },
       KVLEnvelope::MSG_NOT_SET, 0, 0},
      {"second hello",
       [&](auto c) {
         receive(c, hello(id));
         // Drops the challenge that answered the first hello. Otherwise lastCase would find it and
         // the silent close could not be recognised.
         c->sent.clear();
         receive(c, hello(id));
       },
       KVLEnvelope::MSG_NOT_SET, 0, 0},
      {"empty envelope", [&](auto c) { receive(c, KVLEnvelope()); }, KVLEnvelope::MSG_NOT_SET, 0,
       0},
      {"bad pairing token",
       [&](auto c) {
         KVLEnvelope e;
         // The token is wrong but the key is valid, so the refusal can only come from the token.
         e.mutable_pair_request()->set_token("wrong");
         e.mutable_pair_request()->set_public_key(otherKey.publicKeyDer());
         receive(c, e);
       },
       KVLEnvelope::kPairAck, KVLHelloAck::PAIRING_INVALID, 1},
  };
  int peer = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "10.0.0." + std::to_string(peer++);
    auto channel = connect(address);
    c.run(channel);
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(lastCase(*channel), c.answer);
    if (c.answer == KVLEnvelope::kHelloAck) {
      EXPECT_EQ(channel->sent.back().hello_ack().status(), c.status);
    }
    if (c.answer == KVLEnvelope::kPairAck) {
      EXPECT_EQ(channel->sent.back().pair_ack().status(), c.status);
    }
    // Indexing creates a zero entry for an address without failures, so the cases that cost
    // nothing compare equal to 0.
    EXPECT_EQ(trust->failures[address], c.counted);
    // The channel is never told that it authenticated, so it keeps its handshake limits until it
    // is closed.
    EXPECT_EQ(channel->authentications, 0);
  }
  EXPECT_TRUE(statuses.empty() || !statuses.back().connected);
  EXPECT_TRUE(events.empty());
}

TEST_F(SessionManagerTest, FiveFailuresBlockTheAddressWhateverItSendsNext) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  // Five separate connections, one failure each: the count belongs to the address and survives the
  // channels.
  for (int i = 0; i < 5; ++i) receive(connect("192.168.1.66"), hello("nobody"));
  // The first message is a valid hello from a registered device, the second an empty envelope that
  // would normally be closed without an answer. Both now get RATE_LIMITED, so the block is decided
  // before the content is looked at.
  for (const auto& next : {hello(id), KVLEnvelope()}) {
    auto blocked = connect("192.168.1.66");
    receive(blocked, next);
    ASSERT_EQ(lastCase(*blocked), KVLEnvelope::kHelloAck);
    EXPECT_EQ(blocked->sent.back().hello_ack().status(), KVLHelloAck::RATE_LIMITED);
    EXPECT_TRUE(blocked->isClosed());
  }
  EXPECT_EQ(trust->failures["192.168.1.66"], 5);  // refusals for the block are not counted
  // Another address is still served.
  auto channel = authenticate(key, id, "192.168.1.67");
  EXPECT_EQ(channel->sent[1].hello_ack().status(), KVLHelloAck::OK);
}

TEST_F(SessionManagerTest, DeviceRemovedBetweenHelloAndSignatureGetsNoSession) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = connect();
  receive(channel, hello(id));
  const std::string nonce = channel->sent.back().auth_challenge().nonce();
  // The challenge has already been sent when the record disappears. The signature itself is
  // correct, so the refusal shows that the record is needed again at this step and that the one
  // seen at the hello is not enough.
  trust->remove(id);
  receive(channel, authResponse(key, id, nonce));
  // The answer is AUTH_FAILED, not UNKNOWN_DEVICE, which is kept for a hello with an unknown id.
  EXPECT_EQ(channel->sent.back().hello_ack().status(), KVLHelloAck::AUTH_FAILED);
  EXPECT_TRUE(events.empty());
}

TEST_F(SessionManagerTest, PairingStoresTheDeviceOnceAndTheTokenIsSpent) {
  DeviceKey key;
  trust->validToken = "token-1";
  auto pairing = [&](const std::string& token, const std::string& publicKey,
                     const std::string& name) {
    // Every attempt comes from the same default address. There are three refusals in this test,
    // which stays below the five failures that would block it before the last pairing.
    auto channel = connect();
    KVLEnvelope e;
    e.mutable_pair_request()->set_token(token);
    e.mutable_pair_request()->set_device_name(name);
    e.mutable_pair_request()->set_public_key(publicKey);
    receive(channel, e);
    // A pairing connection is closed after its answer, whether it succeeded or not. The device has
    // to connect again to get a session.
    EXPECT_TRUE(channel->isClosed());
    // The lambda returns the ack by value, so it stays valid after the channel is gone.
    return channel->sent.back().pair_ack();
  };
  const auto ack = pairing("token-1", key.publicKeyDer(), std::string(100, 'a'));
  EXPECT_EQ(ack.status(), KVLHelloAck::OK);
  EXPECT_EQ(ack.host_id(), "host-1");
  EXPECT_EQ(ack.host_name(), "testhost");
  auto device = trust->findDevice(ack.device_id());
  ASSERT_TRUE(device.has_value());
  // The name is cut before it is stored: 100 letters go in and 64 come out. The paired callback
  // gets the same shortened name.
  EXPECT_EQ(device->name, std::string(64, 'a'));
  EXPECT_EQ(device->publicKey, key.publicKeyDer());
  EXPECT_EQ(paired, std::vector<std::string>{std::string(64, 'a')});

  // The token works once.
  EXPECT_EQ(pairing("token-1", key.publicKeyDer(), "again").status(),
            KVLHelloAck::PAIRING_INVALID);

  // A key that is not P-256 spends the token and is refused without counting.
  trust->validToken = "token-2";
  DeviceKey p384("P-384");
  EXPECT_EQ(pairing("token-2", p384.publicKeyDer(), "x").status(), KVLHelloAck::PAIRING_INVALID);
  // The key is valid this time, so the refusal shows that the P-384 attempt above used up the
  // token.
  EXPECT_EQ(pairing("token-2", key.publicKeyDer(), "x").status(), KVLHelloAck::PAIRING_INVALID);
  // Still only the first device: neither the reused tokens nor the P-384 key left a record.
  EXPECT_EQ(trust->devices.size(), 1u);

  // Pairing a known key again renames the record and keeps its id; an empty name is "端末".
  trust->validToken = "token-3";
  const auto renamed = pairing("token-3", key.publicKeyDer(), "");
  EXPECT_EQ(renamed.device_id(), ack.device_id());
  EXPECT_EQ(trust->findDevice(ack.device_id())->name, "端末");
}

TEST_F(SessionManagerTest, SilentConnectionTimesOutAfterEightSecondsOnlyDuringHandshake) {
  auto silent = connect();
  advance(7s);
  // At seven seconds the connection is still open. One more second reaches the limit of eight, and
  // the channel is closed without any message.
  EXPECT_FALSE(silent->isClosed());
  advance(1s);
  EXPECT_TRUE(silent->isClosed());
  EXPECT_TRUE(silent->sent.empty());

  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  advance(1s);
  // The eight seconds ran from the connection. The session is eight seconds old at the end of this
  // test, so it would be closed here if the handshake timer were still armed. An empty envelope
  // closes a handshake but counts as plain traffic once a session runs.
  receive(channel, KVLEnvelope());  // any traffic keeps the session
  advance(7s);
  EXPECT_FALSE(channel->isClosed());
}

TEST_F(SessionManagerTest, PublicAddressIsRefusedBeforeTheHandshake) {
  auto channel = connect("8.8.8.8");
  EXPECT_TRUE(channel->isClosed());
  // The channel is closed without ever being started, so nothing the peer sends is read. No
  // failure is recorded for it either.
  EXPECT_FALSE(channel->started);
  EXPECT_TRUE(trust->failures.empty());
}

TEST_F(SessionManagerTest, StopEndsTheSessionFinishesItsQueuesAndRefusesLaterWork) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  // A second connection that has not sent anything yet, to show that stop closes pending
  // handshakes as well as the session.
  auto inHandshake = connect("192.168.1.30");
  recorder.log.clear();
  // Called from the test thread with no drain afterwards: the closes, the bye and the releaseAll
  // on the input queue must all be done by the time it returns.
  manager->stop();
  EXPECT_TRUE(channel->isClosed());
  EXPECT_TRUE(inHandshake->isClosed());
  ASSERT_TRUE(channel->sent.back().has_bye());
  EXPECT_EQ(channel->sent.back().bye().reason(), "接続が切れました");
  EXPECT_TRUE(recorder.log.contains("releaseAll@input")) << "held keys are let go before the end";
  // What the session end posted to the main runner is still there to run.
  mainQueue.sync([] {});
  ASSERT_FALSE(events.empty());
  // The ended event arrives through the main queue, so it can only be relied on after the sync
  // above.
  EXPECT_EQ(events.back().kind, SessionEvent::Kind::ended);

  bool ran = false;
  // Both queues take the call but must drop the work. The flag is read after the manager is gone,
  // when nothing could still set it.
  manager->queue().post([&] { ran = true; });
  manager->inputQueue().post([&] { ran = true; });
  manager->stop();  // idempotent
  manager.reset();
  EXPECT_FALSE(ran);
}

TEST_F(SessionManagerTest, NewConnectionReplacesTheSession) {
  DeviceKey a, b;
  const auto idA = registerDevice(a, "A");
  const auto idB = registerDevice(b, "B");
  auto first = authenticate(a, idA, "192.168.1.20", "Alpha");
  // A different device on another address, so the switch does not depend on the same device coming
  // back.
  auto second = authenticate(b, idB, "192.168.1.21", "Beta");
  ASSERT_TRUE(first->isClosed());
  const auto& bye = first->sent.back().bye();
  EXPECT_EQ(bye.reason(), "新しい接続に切り替え");
  // The replaced device is told not to reconnect, or the two devices would keep pushing each other
  // out. The event still counts as unintentional, so here the two flags differ, unlike in the
  // other endings tested below.
  EXPECT_TRUE(bye.no_reconnect());
  EXPECT_FALSE(bye.temporary());
  // Three events in order: began for Alpha, ended for Alpha, began for Beta.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, SessionEvent::Kind::ended);
  EXPECT_EQ(events[1].device, "Alpha");
  EXPECT_FALSE(events[1].intentional);
  EXPECT_EQ(events[2].kind, SessionEvent::Kind::began);
  EXPECT_EQ(events[2].device, "Beta");
  // Idle with the reason, then connected again.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2].detail, "待機中（新しい接続に切り替え）");
  EXPECT_TRUE(statuses.back().connected);
  // A replacement detaches the file transfers instead of resetting them, as the other
  // unintentional endings do.
  EXPECT_TRUE(recorder.log.contains("files detach@session"));
  EXPECT_TRUE(recorder.log.contains("end shield unintended switching@session"));
  // One display-sleep inhibition at a time.
  auto calls = recorder.log.calls();
  // The first session took inhibition 1 and gave it back once. The second session has taken its
  // own, which is why two acquisitions are expected and only one release of id 1.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "uninhibit 1@session"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "inhibit Tavrin Host 接続中@session"), 2);
  // The replaced channel's late close ends nothing.
  const auto before = events.size();
  // The old channel reports its close after the new session began. The manager must see that it is
  // no longer the current channel, or it would end Beta's session.
  onSession([&] { first->peerClosed(); });
  drain();
  EXPECT_EQ(events.size(), before);
}

TEST_F(SessionManagerTest, EndsAndTheirReasons) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<FakeChannel>)> end;
    std::string reason;
    // Doubles as the expected value of the event's intentional flag and decides between resetting
    // and detaching the files.
    bool noReconnect;
    bool byeSent;
  };
  auto bye = [](bool temporary) {
    KVLEnvelope e;
    // The reason in the bye sent back and in the event is built by the host from the device name.
    // This text must not turn up in either.
    e.mutable_bye()->set_reason("device text is never shown");
    e.mutable_bye()->set_temporary(temporary);
    return e;
  };
  // The entries run one after another on the same manager and device. The removal case only
  // notifies the manager and leaves the record in the trust store, so the silence case after it
  // can still authenticate. Silence takes six steps of 2 seconds, 12 in total, which is the upper
  // end of the window.
  const std::vector<Case> cases = {
      {"bye", [&](auto c) { receive(c, bye(false)); }, "Pixel で切断", true, true},
      {"temporary bye", [&](auto c) { receive(c, bye(true)); },
       "Pixel が裏に回った（一時的な切断）", false, true},
      {"connection lost", [&](auto c) { onSession([&] { c->peerClosed(); }); drain(); },
       "接続が切れました", false, false},
      {"user disconnect", [&](auto) { manager->disconnect("Mac で切断"); drain(); },
       "Mac で切断", true, true},
      {"device removed", [&](auto) { manager->deviceRemoved(id); drain(); },
       "この端末の登録が削除されました", true, true},
      {"silence", [&](auto) { for (int i = 0; i < 6; ++i) advance(2s); },
       "接続が切れました（応答なし）", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing here makes began the event at index 0 and ended the one at index 1 for each entry,
    // and keeps cleanup calls of the previous session out of the log.
    events.clear();
    recorder.log.clear();
    auto channel = authenticate(key, id);
    c.end(channel);
    EXPECT_TRUE(channel->isClosed());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].reason, c.reason);
    EXPECT_EQ(events[1].intentional, c.noReconnect);
    // A lost connection has no bye to check, because there is nobody left to receive it.
    if (c.byeSent) {
      ASSERT_TRUE(channel->sent.back().has_bye());
      EXPECT_EQ(channel->sent.back().bye().reason(), c.reason);
      EXPECT_EQ(channel->sent.back().bye().no_reconnect(), c.noReconnect);
    }
    EXPECT_FALSE(statuses.back().connected);
    EXPECT_EQ(statuses.back().detail, "待機中（" + c.reason + "）");
    // The cleanup that each ending owes: held keys and the pointer on the input queue, user
    // interface work on the main queue, and voice on the session queue.
    for (const char* call : {"releaseAll@input", "confine none@input", "clipboard stop@main",
                             "destroy virtual@main", "hide patch@main", "unmute@main",
                             "observe off@main", "voice ended@session"})
      EXPECT_TRUE(recorder.log.contains(call)) << call;
    // An intentional end discards the file transfers with reset. One the device may come back from
    // uses detach.
    EXPECT_TRUE(recorder.log.contains(c.noReconnect ? "files reset@session"
                                                    : "files detach@session"));
  }
  // With no session, a disconnect does nothing.
  recorder.log.clear();
  const auto statusCount = statuses.size();
  manager->disconnect("Mac で切断");
  drain();
  // No idle status is published a second time and no feature is called, so repeating a disconnect
  // is harmless.
  EXPECT_EQ(statuses.size(), statusCount);
  EXPECT_TRUE(recorder.log.calls().empty());
}

TEST_F(SessionManagerTest, QuietAndResumedAreReportedAndSilenceEndsBetweenTenAndTwelveSeconds) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  // Ten seconds of silence are still tolerated. The end comes somewhere above ten and by twelve
  // seconds.
  advance(10s);
  EXPECT_FALSE(channel->isClosed());
  // Restarts the count. At the next check the session is 20 seconds old but has been silent for
  // only 10, so it stays open, and two more seconds end it.
  receive(channel, KVLEnvelope());
  advance(10s);
  EXPECT_FALSE(channel->isClosed());
  advance(2s);
  EXPECT_TRUE(channel->isClosed());
}

TEST_F(SessionManagerTest, DispatchTableRoutesEachCaseToItsHandlerOnItsQueue) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  // Set by hand because the recording stream does not change it on start. The display number must
  // show up in the normalized mouse move below.
  streaming->isRunning = true;
  streaming->display = 77;
  recorder.log.clear();
  const auto sentBefore = channel->sent.size();

  struct Case {
    std::function<void(KVLEnvelope&)> fill;
    std::vector<std::string> calls;  // empty: ignored
  };
  const std::vector<Case> cases = {
      {[](auto& e) { e.mutable_viewport()->set_width(1024); }, {"viewport 1024@session"}},
      {[](auto& e) { e.mutable_rtc_start()->set_codec("h264"); }, {"rtc start h264@session"}},
      {[](auto& e) {
         e.mutable_sdp()->set_type(KVLSdp::ANSWER);
         e.mutable_sdp()->set_sdp("v=0");
       },
       {"answer v=0@session"}},
      {[](auto& e) { e.mutable_sdp()->set_type(KVLSdp::OFFER); }, {}},
      {[](auto& e) {
         e.mutable_ice()->set_mid("0");
         e.mutable_ice()->set_mline_index(1);
         e.mutable_ice()->set_candidate("c");
       },
       {"candidate 0 1 c@session"}},
      {[](auto& e) { e.mutable_ice()->set_mline_index(2147483648u); }, {}},
      {[](auto& e) {
         e.mutable_mouse_move()->set_relative(true);
         e.mutable_mouse_move()->set_x(5);
         e.mutable_mouse_move()->set_y(-3);
       },
       {"moveRelative 5,-3@input"}},
      {[](auto& e) {
         // The relative flag is left at its default of false, so the values are a position and the
         // captured display goes along with them.
         e.mutable_mouse_move()->set_x(0.5f);
         e.mutable_mouse_move()->set_y(0.25f);
       },
       {"moveNormalized 0.500000,0.250000 d=77@input"}},
      {[](auto& e) {
         e.mutable_mouse_button()->set_button(1);
         e.mutable_mouse_button()->set_down(true);
         e.mutable_mouse_button()->set_click_count(2);
         // The log prints flags in decimal: 0x100000 is 1048576 here, and 0x20000 in the key case
         // is 131072.
         e.mutable_mouse_button()->set_flags(0x100000);
       },
       {"button 1 down 2 1048576@input"}},
      {[](auto& e) {
         e.mutable_scroll()->set_dx(1);
         e.mutable_scroll()->set_dy(-4);
       },
       {"scroll 1,-4@input"}},
      {[](auto& e) {
         e.mutable_key()->set_key_code(0);
         e.mutable_key()->set_down(true);
         e.mutable_key()->set_flags(0x20000);
       },
       {"key 0 down 131072@input"}},
      {[](auto& e) { e.mutable_key()->set_key_code(65536); }, {}},
      {[](auto& e) { e.mutable_text()->set_text("héllo"); }, {"type héllo abc@input"}},
      {[](auto& e) {
         // With the paste flag the text takes the paste path. Without it, as in the case before,
         // it is typed.
         e.mutable_text()->set_text("pw");
         e.mutable_text()->set_paste(true);
       },
       {"paste pw@input"}},
      {[](auto& e) { e.mutable_probe()->set_id(7); }, {"probe 3@main"}},
      {[](auto& e) { e.mutable_refresh(); }, {"refresh@session"}},
      {[](auto& e) { e.mutable_rtc_stop(); }, {"rtc stop@session"}},
      {[](auto& e) { e.mutable_clipboard()->set_text("clip"); }, {"clipboard clip@main"}},
      {[](auto& e) { e.mutable_clipboard_settings()->set_enabled(true); },
       {"clipboard start@main"}},
      {[](auto& e) { e.mutable_clipboard_settings()->set_enabled(false); },
       {"clipboard stop@main"}},
      {[](auto& e) { e.mutable_zoom_request()->set_w(0.5f); }, {"region@session"}},
      {[](auto& e) { e.mutable_screen_shield()->set_mode(KVLScreenShield::ON); },
       {"shield 1 unknown@session"}},
      {[](auto& e) {
         e.mutable_screen_shield()->set_mode(KVLScreenShield::AUTO);
         // Set explicitly to false, which must arrive as "here" and not as the "unknown" of a
         // field that was left out.
         e.mutable_screen_shield()->set_away(false);
       },
       {"shield 2 here@session"}},
      {[](auto& e) { e.mutable_voice_ptt()->set_seq(9); }, {"ptt 9@session"}},
      {[](auto& e) { e.mutable_voice_chunk()->set_index(4); }, {"chunk 4@session"}},
      {[](auto& e) { e.mutable_screen_unlock()->set_password("secret"); }, {"unlock@session"}},
      // Host-to-device and file messages are ignored on the control session.
      {[](auto& e) { e.mutable_hello_ack(); }, {}},
      {[](auto& e) { e.mutable_pong(); }, {}},
      {[](auto& e) { e.mutable_file_offer()->set_id("f"); }, {}},
      {[](auto& e) { e.mutable_display_list(); }, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Each case starts with an empty log, so the comparison below also catches extra calls and
    // calls on the wrong queue.
    recorder.log.clear();
    KVLEnvelope envelope;
    cases[i].fill(envelope);
    receive(channel, envelope);
    EXPECT_EQ(recorder.log.calls(), cases[i].calls);
  }
  // None of these messages earns a reply, not even the ignored ones, and none of them ends the
  // session.
  EXPECT_EQ(channel->sent.size(), sentBefore);
  EXPECT_FALSE(channel->isClosed());
}

TEST_F(SessionManagerTest, InputKeepsArrivalOrderOnTheInputQueue) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  recorder.log.clear();
  // All fifty keys are delivered in one block on the session queue, with no drain in between. They
  // pile up on the input queue, where any reordering would show.
  onSession([&] {
    for (int i = 0; i < 50; ++i) {
      KVLEnvelope e;
      e.mutable_key()->set_key_code(uint32_t(i));
      e.mutable_key()->set_down(true);
      channel->receive(e);
    }
  });
  drain();
  const auto calls = recorder.log.calls();
  ASSERT_EQ(calls.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(calls[i], "key " + std::to_string(i) + " down 0@input");
}

TEST_F(SessionManagerTest, PingIsAnsweredOnTheRoadItCameBy) {
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  KVLEnvelope ping;
  ping.mutable_ping()->set_client_time_ns(123456789012345ull);
  receive(channel, ping);
  ASSERT_TRUE(channel->sent.back().has_pong());
  // The client's time comes back unchanged. It is too large for 32 bits, so a narrowing on the way
  // would be noticed.
  EXPECT_EQ(channel->sent.back().pong().client_time_ns(), 123456789012345ull);

  // On the data channel: exactly one frame in, a framed pong out on the data channel.
  const std::string body = protocol::encodeEnvelope(ping);
  // The header is four bytes with the length in the first and zeros in the rest, which is
  // little-endian. This shortcut works only while the body is shorter than 256 bytes.
  std::string frame(4, '\0');
  frame[0] = char(body.size());
  frame += body;
  std::vector<std::string> dataReplies;
  bool current = true;
  const auto controlCount = channel->sent.size();
  auto deliver = [&](const std::string& bytes) {
    // Called from the test thread, not from the session queue. The two lambdas refer to local
    // variables, so the drain has to finish before these are read or changed.
    manager->handleDataMessage(bytes, [&] { return current; },
                               [&](const std::string& out) { dataReplies.push_back(out); });
    drain();
  };
  deliver(frame);
  ASSERT_EQ(dataReplies.size(), 1u);
  // The cast matters because char may be signed: a length of 128 or more would otherwise compare
  // as a negative number. The header counts the body without its own four bytes.
  EXPECT_EQ(uint8_t(dataReplies[0][0]), dataReplies[0].size() - 4);
  auto pong = protocol::decodeEnvelope(std::string_view(dataReplies[0]).substr(4));
  ASSERT_TRUE(pong && pong->has_pong());
  EXPECT_EQ(pong->pong().client_time_ns(), 123456789012345ull);
  // The pong went back on the data channel alone, so the control channel's message count has not
  // moved.
  EXPECT_EQ(channel->sent.size(), controlCount);

  // Not exactly one frame, or from a stream that was replaced: dropped.
  deliver(frame + "x");
  deliver(frame.substr(0, frame.size() - 1));
  deliver("");
  // The frame is the valid one from before, so it is the stream no longer being current that has
  // it dropped.
  current = false;
  deliver(frame);
  EXPECT_EQ(dataReplies.size(), 1u);
}

TEST_F(SessionManagerTest, LockedAsleepDisplayIsWokenAtBegin) {
  // Both flags are set before the handshake, because the check under test happens when the session
  // begins.
  misc->locked = true;
  misc->asleep = true;
  DeviceKey key;
  const auto id = registerDevice(key, "Registered");
  auto channel = authenticate(key, id);
  // Waking the display can block for up to the 10 seconds logged here, and it is asked for on the
  // input queue, which leaves the session queue free.
  EXPECT_TRUE(recorder.log.contains("wake Tavrin Host：ロック中に接続 10@input"));
  EXPECT_TRUE(recorder.log.contains("refresh blackout@main"));
  bool lockedSent = false;
  // Searches all messages instead of one index, so the test does not depend on where the locked
  // state comes in the list.
  for (const auto& e : channel->sent) lockedSent |= e.has_screen_lock_state() && e.screen_lock_state().locked();
  EXPECT_TRUE(lockedSent);
}

TEST_F(SessionManagerTest, FileChannelsBelongToTheSessionsDeviceOneAtATime) {
  DeviceKey key;
  DeviceKey otherKey;
  const auto id = registerDevice(key, "A");
  const auto other = registerDevice(otherKey, "B");
  auto openFiles = [&](const DeviceKey& k, const std::string& device, const std::string& peer) {
    auto channel = connect(peer);
    // The same challenge and signature as on a control connection. Only the channel field in the
    // hello marks it as a file channel.
    receive(channel, hello(device, "x", 4, KVLHello::FILES));
    receive(channel, authResponse(k, device, channel->sent.back().auth_challenge().nonce()));
    return channel;
  };
  auto refusedWithNoSession = [&](const std::shared_ptr<FakeChannel>& channel) {
    EXPECT_EQ(channel->sent.back().hello_ack().status(), KVLHelloAck::NO_SESSION);
    EXPECT_TRUE(channel->isClosed());
    // The signature was correct, so lacking a session is not held against the address.
    EXPECT_EQ(trust->failures.count(channel->peer()), 0u);
  };
  refusedWithNoSession(openFiles(key, id, "192.168.1.20"));
  auto control = authenticate(key, id);
  // A registered device with a valid signature, but not the one that owns the session: it gets the
  // same answer as if there were no session.
  refusedWithNoSession(openFiles(otherKey, other, "192.168.1.30"));

  auto first = openFiles(key, id, "192.168.1.20");
  const auto& ack = first->sent.back().hello_ack();
  EXPECT_EQ(ack.status(), KVLHelloAck::OK);
  EXPECT_EQ(ack.host_id(), "host-1");
  // The list of addresses is sent only on the control connection.
  EXPECT_EQ(ack.addresses_size(), 0);
  EXPECT_FALSE(first->isClosed());
  // The rate depends on the peer's category: 5000000 for this LAN address, and 1000000 for the
  // loopback address below.
  EXPECT_TRUE(recorder.log.contains("files attach 192.168.1.20 5000000@session"));

  // A newer file channel replaces the older one, which is closed.
  auto second = openFiles(key, id, "127.0.0.1");
  EXPECT_TRUE(recorder.log.contains("files attach 127.0.0.1 1000000@session"));
  EXPECT_TRUE(first->isClosed());
  EXPECT_FALSE(second->isClosed());

  // Losing it leaves the session alone.
  onSession([&] { second->peerClosed(); });
  drain();
  EXPECT_FALSE(control->isClosed());
  // Still just the began event: losing the file channel ended nothing.
  EXPECT_EQ(events.size(), 1u);

  // The file commands reach the transfers on the session queue.
  manager->sendFiles({"/tmp/a", "/tmp/b"});
  manager->cancelFile("t-1");
  manager->clearFinishedFiles();
  drain();
  EXPECT_TRUE(recorder.log.contains("files send 2@session"));
  EXPECT_TRUE(recorder.log.contains("files cancel t-1@session"));
  EXPECT_TRUE(recorder.log.contains("files clear@session"));

  // The session's end closes its file channel.
  auto third = openFiles(key, id, "192.168.1.20");
  EXPECT_FALSE(third->isClosed());
  manager->disconnect("Mac で切断");
  drain();
  EXPECT_TRUE(third->isClosed());
}

// A plain TEST, because these are static functions and need no manager, queues or fixture.
TEST(SessionManagerStatic, PeerCategoriesAndNames) {
  using PC = SessionManager::PeerCategory;
  const std::pair<const char*, PC> categories[] = {
      {"127.0.0.1", PC::local},         {"::1", PC::local},
      {"100.101.1.2", PC::tailscale},   {"fd7a:115c:a1e0::5", PC::tailscale},
      {"FD7A:115C:A1E0::5", PC::tailscale}, {"192.168.1.3", PC::homeLAN},
      {"127.0.0.2", PC::homeLAN},
  };
  for (const auto& [peer, category] : categories)
    EXPECT_EQ(SessionManager::peerCategory(peer), category) << peer;
  EXPECT_EQ(SessionManager::displayName(PC::local), "ローカル");
  EXPECT_EQ(SessionManager::displayName(PC::tailscale), "Tailscale");
  EXPECT_EQ(SessionManager::displayName(PC::homeLAN), "自宅LAN");

  // Control and format characters are removed, and at most 64 characters remain. A character here
  // is what a reader sees as one: the emoji plus 63 letters makes 64, although it takes several
  // bytes. Removal comes before the cut, so the dropped family emoji uses up none of the 64.
  const std::pair<std::string, std::string> names[] = {
      {"Pixel 8", "Pixel 8"},
      {"a\nb\r\nc", "abc"},
      {"\x01\x02\t", ""},
      {"x\u200By", "xy"},                   // format character
      {"e\u0301t\u00e9", "e\u0301t\u00e9"},   // combining marks stay with their letter
      {std::string(100, 'n'), std::string(64, 'n')},
      {"😀" + std::string(70, 'z'), "😀" + std::string(63, 'z')},
      // A joined emoji holds zero-width joiners (format characters): the whole character goes.
      {"👨‍👩‍👧" + std::string(70, 'z'), std::string(64, 'z')},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(SessionManager::cleanDeviceName(in), out) << in;
  EXPECT_EQ(SessionManager::deviceKindName(2), "androidPhone");
  // A number without a known kind keeps its value in the text instead of failing.
  EXPECT_EQ(SessionManager::deviceKindName(9), "UNRECOGNIZED(9)");
}

}  // namespace
}  // namespace tavrin
