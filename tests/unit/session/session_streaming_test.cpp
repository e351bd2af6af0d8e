/*
 * Drives a SessionManager and its SessionStreamer with fake streams, desktop, monitor and channel,
 * and checks what reaches the device, the stream and the shield. A fixture authenticates a device
 * over the fake channel. Each test then injects protocol envelopes or calls a stream's stored
 * callbacks, as a media pipeline would. Work hops between several serial queues, so the helpers
 * drain them before results are read. A viewport has to arrive before a start request, otherwise
 * no stream is created.
 */
#include "session/session_streaming.h"

#include <gtest/gtest.h>

#include <mutex>

#include "hostcore/service_error.h"
#include "session/session_manager.h"
#include "transport/framing.h"
#include "unit/session/session_fakes.h"
#include "support/decimal_comma_locale.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::DeviceKey;
using test::FakeChannel;

// Stands in for the media pipeline: it records what the streamer asks for and keeps the callbacks,
// so a test can raise events such as a lost capture by calling them directly. The public fields
// choose how start() behaves.
class FakeStream final : public SessionStream {
 public:
  void configure(Callbacks c, const Settings& s) override {
    callbacks = std::move(c);
    settings = s;
  }
  // The arguments are stored before any failure is raised, so a test can inspect the display and
  // the retry predicate of a start that threw. failError wins over failWith when both are set. On
  // success the offer is delivered synchronously from inside this call, after the video-only
  // report if there is one.
  void start(uint32_t display, int w, int h, std::function<bool()> canRetry,
             std::function<void()> onVideoOnly) override {
    startedWith = {display, w, h};
    canRetryCapture = std::move(canRetry);
    if (failError) throw *failError;
    if (!failWith.empty()) throw std::runtime_error(failWith);
    if (videoOnly) onVideoOnly();
    if (callbacks.onLocalSdp) callbacks.onLocalSdp("v=0 offer");
  }
  void setAnswer(const std::string& sdp) override { answers.push_back(sdp); }
  void addRemoteCandidate(const std::string&, int32_t, const std::string&) override {}
  void sendData(const std::string& bytes) override {
    std::lock_guard lock(mutex);
    data.push_back(bytes);
  }
  void close() override { closed = true; }
  void updateViewport(int w, int h) override { viewports.push_back({w, h}); }
  void updateRegion(RectD) override {}
  void setExcludedWindows(std::vector<uint32_t>) override {}
  void repeatLastFrame() override {}

  // Unpacks the framed messages sent on the data channel. Bytes that do not decode are dropped
  // silently, so a test that expects a message has to check for its presence. Takes the same mutex
  // as sendData, which other threads may call.
  std::vector<KVLEnvelope> dataEnvelopes() {
    std::lock_guard lock(mutex);
    std::vector<KVLEnvelope> out;
    for (const auto& d : data)
      if (auto e = Framing::decode(d)) out.push_back(*e);
    return out;
  }

  Callbacks callbacks;
  Settings settings;
  // Display, width and height in that order. Display 0 is what the streamer passes for the main
  // display.
  std::tuple<uint32_t, int, int> startedWith{};
  std::function<bool()> canRetryCapture;
  std::string failWith;
  std::optional<ServiceError> failError;
  bool videoOnly = false;
  bool closed = false;
  std::vector<std::string> answers;
  std::vector<std::pair<int, int>> viewports;
  std::mutex mutex;
  std::vector<std::string> data;
};

class FakeDesktop final : public DesktopQueries {
 public:
  std::vector<DisplayInfo> displays() override {
    std::lock_guard lock(mutex);
    return list;
  }
  std::optional<std::pair<double, double>> pointer() override {
    std::lock_guard lock(mutex);
    return position;
  }
  std::optional<CursorImage> cursor() override { return std::nullopt; }
  std::mutex mutex;
  // The two displays sit side by side: 201 covers x from 0 to 1920 and 202 starts at 1920. A
  // pointer at x = 3000 is therefore on 202 and outside 201.
  std::vector<DisplayInfo> list = {
      {201, "DP-1", 0, 0, 1920, 1080, 0, 0, true, false, "UUID-MAIN"},
      {202, "DP-2", 1920, 0, 1280, 1024, 0, 0, false, false, "UUID-SIDE"}};
  std::optional<std::pair<double, double>> position = std::make_pair(100.0, 100.0);
};

// One object plays four roles and writes to one log, so tests look for plain strings instead of
// keeping a mock per interface. Entries pile up over a whole test unless the test clears them, so
// a repeated event needs count() with a before and after value instead of has().
struct Calls : SessionInput, SessionLockState, SessionDesktop, SessionShield {
  std::mutex mutex;
  std::vector<std::string> log;
  bool locked = false;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lock(mutex);
    return std::find(log.begin(), log.end(), s) != log.end();
  }
  // std::to_string prints a double with six decimals, so the middle of display 201 is logged as
  // "center 201 0.500000,0.500000". Expected strings have to use that form.
  void moveNormalized(double x, double y, uint32_t d) override {
    add("center " + std::to_string(d) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  // Only the left edge and the width are logged, cut to integers: display 201 gives "confine
  // 0,1920". The vertical extent is not visible to tests.
  void setConfine(std::optional<SessionRect> r) override {
    add(r ? "confine " + std::to_string(int(r->x)) + "," + std::to_string(int(r->width)) : "confine none");
  }
  bool isLocked() const override { return locked; }
  void setHostAudioMuted(bool muted) override { add(muted ? "mute" : "unmute"); }
  void streamStarting(bool localCursor) override {
    add(std::string("shield cursor local=") + (localCursor ? "1" : "0"));
  }
  void streamDisplay(uint32_t display) override { add("shield display " + std::to_string(display)); }
  void streamStopped() override { add("shield stream stopped"); }
  size_t count(const std::string& s) {
    std::lock_guard lock(mutex);
    return size_t(std::count(log.begin(), log.end(), s));
  }
  std::optional<std::pair<float, float>> showPatch(uint32_t d) override {
    add("show patch " + std::to_string(d));
    return patchCenter;
  }
  void hidePatch() override { add("hide patch"); }
  // What showPatch reports as the patch position. Resetting it simulates a patch that is not on
  // the captured display.
  std::optional<std::pair<float, float>> patchCenter = std::make_pair(0.9f, 0.25f);
};

// Answers every request at once on the main queue with `answer`.
struct FakeVirtualMonitor : SessionVirtualMonitor {
  std::mutex mutex;
  // The display ID handed out by prepare(). Resetting it makes the following requests fail, which
  // is how the fallback to the main display is provoked.
  std::optional<uint32_t> answer = 777;
  std::optional<uint32_t> id;
  std::vector<Shape> prepared;
  std::vector<VirtualMonitorPreset> switched;
  int destroys = 0;
  void prepare(const Shape& shape, Done done) override {
    {
      std::lock_guard lock(mutex);
      prepared.push_back(shape);
      id = answer;
    }
    // Called after the lock is released, so a callback that turns around and calls destroy() or
    // switchTo() does not deadlock on the non-recursive mutex.
    done(answer);
  }
  void switchTo(const VirtualMonitorPreset& preset, Done done) override {
    {
      std::lock_guard lock(mutex);
      switched.push_back(preset);
    }
    // A switch keeps the display ID it had: only the shape changes, so the stream can stay on the
    // same display.
    done(id);
  }
  std::optional<uint32_t> displayID() const override { return id; }
  void destroy() override {
    std::lock_guard lock(mutex);
    ++destroys;
    id.reset();
  }
};

// Gives each test an authenticated session with no viewport and no stream yet. The next* fields
// are copied into a FakeStream when it is created, so they must be set before rtcStart() and do
// not alter streams that already exist.
class SessionStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionStreamer::Config sc;
    sc.makeStream = [this](const std::string& codec, int kbps, int fps) {
      // One line per created stream, as codec, bitrate in kbps and frame rate: "H265 20000 60". An
      // empty list proves that no stream was even attempted.
      made.push_back(codec + " " + std::to_string(kbps) + " " + std::to_string(fps));
      auto s = std::make_shared<FakeStream>();
      s->failWith = nextFailure;
      s->failError = nextError;
      s->videoOnly = nextVideoOnly;
      streams.push_back(s);
      return s;
    };
    sc.desktop = desktop;
    sc.main = &mainQueue;
    sc.mainTimers = &clock;
    streamer = std::make_shared<SessionStreamer>(sc);

    SessionManager::Config config;
    config.hostID = "host-1";
    config.hostName = "h";
    config.trust = trust;
    config.mainRunner = &mainQueue;
    config.clock = &clock;
    config.timers = &clock;
    config.addresses = [] { return std::vector<std::string>{}; };
    config.features.streaming = streamer;
    config.features.input = calls;
    config.features.lockState = calls;
    config.features.desktop = calls;
    config.features.virtualMonitor = virtualMonitor;
    config.features.shield = calls;
    manager = SessionManager::create(std::move(config));
    // The two objects refer to each other: the manager takes the streamer in its configuration, so
    // the streamer can only be given the manager once that exists.
    streamer->attach(manager);
    manager->onStatus = [this](const SessionManager::Status& s) { statuses.push_back(s); };

    DeviceKey key;
    const auto id = trust->addDevice("Tab", key.publicKeyDer()).id;
    channel = std::make_shared<FakeChannel>("192.168.1.20", clock);
    // The channel is handed over on the manager's own queue, like the later messages in receive().
    onSession([&] { manager->accept(channel); });
    KVLEnvelope hello;
    hello.mutable_hello()->set_version(4);
    hello.mutable_hello()->set_device_id(id);
    hello.mutable_hello()->set_device_name("Tab");
    receive(hello);
    KVLEnvelope auth;
    // The signature covers the host ID, the device ID and the nonce of the challenge. The
    // challenge is read as the last message sent, so the hello must have been fully handled first;
    // receive() drains the queues for that reason.
    auth.mutable_auth_response()->set_signature(
        key.sign(trust->authMessage("host-1", id, channel->sent.back().auth_challenge().nonce())));
    receive(auth);
    // Stops here if the handshake failed; otherwise the tests would fail later with misleading
    // results.
    ASSERT_TRUE(manager->queue().sync([&] { return manager->hasSession(); }));
  }
  void TearDown() override {
    // The manager goes first, while the fixture's own reference still keeps the streamer alive.
    manager.reset();
    streamer.reset();
  }

  template <typename F>
  auto onSession(F&& f) -> std::invoke_result_t<F> {
    return manager->queue().sync(std::forward<F>(f));
  }
  // Waits until the queues are idle. An empty sync returns once the work queued before it has run,
  // but that work may post to a queue already visited in this round. Three rounds cover chains
  // such as session to start queue and back to session; a longer chain would need more rounds.
  void drain() {
    for (int i = 0; i < 3; ++i) {
      onSession([] {});
      streamer->startQueue().sync([] {});
      manager->inputQueue().sync([] {});
      mainQueue.sync([] {});
    }
  }
  void receive(const KVLEnvelope& e) {
    onSession([&] { channel->receive(e); });
    drain();
  }
  void viewport(uint32_t w, uint32_t h) {
    KVLEnvelope e;
    e.mutable_viewport()->set_width(w);
    e.mutable_viewport()->set_height(h);
    receive(e);
  }
  // Sends a start request and returns when its effects have settled. Without `fill` the message is
  // empty, so the streamer's defaults apply. A second call without a stop replaces the running
  // stream.
  void rtcStart(std::function<void(KVLRtcStart&)> fill = {}) {
    KVLEnvelope e;
    e.mutable_rtc_start();
    if (fill) fill(*e.mutable_rtc_start());
    receive(e);
  }
  // Messages sent after the index `from`, which a test takes from channel->sent.size() before
  // acting. This leaves out the handshake and earlier steps.
  std::vector<KVLEnvelope> sentSince(size_t from) {
    return std::vector<KVLEnvelope>(channel->sent.begin() + long(from), channel->sent.end());
  }
  static bool isNotice(const KVLEnvelope& e, int level, const std::string& text) {
    return e.has_notice() && e.notice().level() == level && e.notice().text() == text;
  }

  FakeClock clock;
  SerialQueue mainQueue{"test.main"};
  std::shared_ptr<test::FakeTrust> trust = std::make_shared<test::FakeTrust>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<FakeVirtualMonitor> virtualMonitor = std::make_shared<FakeVirtualMonitor>();
  std::shared_ptr<SessionStreamer> streamer;
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<FakeChannel> channel;
  std::vector<std::string> made;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::vector<SessionManager::Status> statuses;
  std::string nextFailure;
  std::optional<ServiceError> nextError;
  bool nextVideoOnly = false;
};

// The refusal has to be the only reply: one error notice, with no offer and no stream created.
TEST_F(SessionStreamingTest, StartBeforeAViewportIsRefusedWithAnErrorNotice) {
  const size_t before = channel->sent.size();
  rtcStart();
  EXPECT_TRUE(made.empty());
  auto sent = sentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(isNotice(sent[0], KVLNotice::ERROR, "RtcStart の前に Viewport を送ってください"));
}

TEST_F(SessionStreamingTest, DefaultsAndQualityPresets) {
  viewport(1200, 2000);
  rtcStart();
  ASSERT_EQ(made, std::vector<std::string>{"H265 20000 60"});
  auto& s = *streams[0];
  // Without a display UUID the stream starts on display 0, with the viewport passed through in
  // pixels.
  EXPECT_EQ(s.startedWith, std::make_tuple(0u, 1200, 2000));
  EXPECT_EQ(s.settings.captureScale, 1.0);
  EXPECT_EQ(s.settings.degradation, 2);
  EXPECT_TRUE(s.settings.showsCursor);
  EXPECT_FALSE(s.settings.offerLoopback);
  EXPECT_TRUE(channel->sent.back().has_sdp());
  EXPECT_EQ(channel->sent.back().sdp().type(), KVLSdp::OFFER);

  // A second start with the options set. Preset 2 lowers the capture scale from 1.0 to 0.7 and
  // changes the degradation mode from 2 to 1. A device that draws its own cursor must not also get
  // one in the picture, so showsCursor turns false.
  rtcStart([](KVLRtcStart& r) {
    r.set_codec("H264");
    r.set_max_bitrate_kbps(8000);
    r.set_max_fps(30);
    r.set_quality_preset(2);
    r.set_local_cursor(true);
  });
  EXPECT_TRUE(streams[0]->closed);
  EXPECT_EQ(made.back(), "H264 8000 30");
  EXPECT_EQ(streams[1]->settings.captureScale, 0.7);
  EXPECT_EQ(streams[1]->settings.degradation, 1);
  EXPECT_FALSE(streams[1]->settings.showsCursor);

  // Zero, the value of an unset field, means 100 percent. 125 is in range and stays, while 300 is
  // cut to the maximum of 150.
  for (auto [in, out] : {std::pair{0u, 100}, {125u, 125}, {300u, 150}})
    EXPECT_EQ(SessionStreamer::clampScalePercent(in), out);
}

TEST_F(SessionStreamingTest, DisplayChoiceAndItsFallbackNoticesComeBeforeTheOffer) {
  viewport(800, 600);
  struct Case {
    std::string uuid;
    uint32_t display;
    std::string notice;
  };
  // Two displays can carry the same UUID (outputs of one name without EDID): the first counts.
  desktop->list.push_back({301, "DUMMY3", 3200, 0, 800, 600, 0, 0, false, false, "UUID-TWIN"});
  desktop->list.push_back({302, "DUMMY4", 4000, 0, 800, 600, 0, 0, false, false, "UUID-TWIN"});
  // UUIDs are matched exactly, so "uuid-side" is treated as unknown and falls back to display 0.
  // The failing "virtual" case must stay last, because it resets the fake's answer and nothing
  // restores it.
  const Case cases[] = {
      {"UUID-SIDE", 202, ""},
      {"UUID-TWIN", 301, ""},
      {"uuid-side", 0, "選んだ画面が見つからないので、メイン画面を映します"},
      {"UUID-GONE", 0, "選んだ画面が見つからないので、メイン画面を映します"},
      {"virtual", 777, ""},
      {"virtual-mirror", 777, ""},
      {"virtual", 0, "仮想モニターを作れなかったので、メイン画面を映します"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    if (c.uuid == "virtual" && c.display == 0) virtualMonitor->answer.reset();
    const size_t before = channel->sent.size();
    rtcStart([&](KVLRtcStart& r) { r.set_display_uuid(c.uuid); });
    EXPECT_EQ(std::get<0>(streams.back()->startedWith), c.display);
    auto sent = sentSince(before);
    ASSERT_FALSE(sent.empty());
    // Without a fallback the offer is the first message. With one, the warning comes before the
    // offer, so the device knows the reason before the picture arrives.
    if (c.notice.empty()) {
      EXPECT_TRUE(sent[0].has_sdp());
    } else {
      ASSERT_GE(sent.size(), 2u);
      EXPECT_TRUE(isNotice(sent[0], KVLNotice::WARN, c.notice));
      EXPECT_TRUE(sent[1].has_sdp());
    }
  }
}

TEST_F(SessionStreamingTest, AVirtualMonitorIsShapedForTheDeviceAndFollowsItsViewport) {
  viewport(1080, 2400);
  rtcStart([](KVLRtcStart& r) {
    r.set_display_uuid("virtual-mirror");
    r.set_virtual_scale_percent(300);
  });
  ASSERT_EQ(virtualMonitor->prepared.size(), 1u);
  const auto& shape = virtualMonitor->prepared[0];
  // The session's device is an ANDROID one (the Hello named no kind).
  EXPECT_TRUE(shape.preset == VirtualMonitorPreset::flat(600, 1333));
  EXPECT_TRUE(shape.mirror);
  EXPECT_EQ(shape.name, "Fold7（Tavrin）");
  EXPECT_EQ(shape.sizeMm, (SizeMm{151, 136}));
  EXPECT_FALSE(shape.registerSizes);
  EXPECT_EQ(std::get<0>(streams.back()->startedWith), 777u);

  // A new viewport during the stream: the monitor takes its shape, then the stream follows.
  viewport(2048, 1536);
  ASSERT_EQ(virtualMonitor->switched.size(), 1u);
  // The monitor gets half the viewport in each direction, 1024x768 for 2048x1536, while the stream
  // is told the full pixel size.
  EXPECT_TRUE(virtualMonitor->switched[0] == VirtualMonitorPreset::flat(1024, 768));
  EXPECT_EQ(streams.back()->viewports, (std::vector<std::pair<int, int>>{{2048, 1536}}));

  // A fixed-size monitor, or a physical display, only updates the stream.
  rtcStart([](KVLRtcStart& r) {
    r.set_display_uuid("virtual");
    r.set_virtual_fixed_size(true);
  });
  // Starting again with a virtual monitor prepares a new shape without destroying the old monitor
  // first; the destroy count checked below is still 1 after the later move to a physical display.
  EXPECT_EQ(virtualMonitor->prepared.size(), 2u);
  EXPECT_FALSE(virtualMonitor->prepared[1].mirror);
  viewport(1600, 1200);
  EXPECT_EQ(virtualMonitor->switched.size(), 1u);
  EXPECT_EQ(streams.back()->viewports, (std::vector<std::pair<int, int>>{{1600, 1200}}));
  rtcStart([](KVLRtcStart& r) { r.set_display_uuid("UUID-SIDE"); });
  EXPECT_EQ(virtualMonitor->destroys, 1);
  viewport(1000, 1000);
  EXPECT_EQ(virtualMonitor->switched.size(), 1u);

  // The session's end removes the monitor.
  receive([] { KVLEnvelope e; e.mutable_bye(); return e; }());
  // The session's end calls destroy() even though the move to the physical display had already
  // removed the monitor, so destroy() has to tolerate being called with none present.
  EXPECT_EQ(virtualMonitor->destroys, 2);
}

// Callbacks of a replaced stream can still arrive late. Each one raised here would have an effect
// if the stream were current: "failed" alone would end the session. They must add no message, no
// status and no pong.
TEST_F(SessionStreamingTest, AReplacedStreamCanNoLongerReachTheSession) {
  viewport(800, 600);
  rtcStart();
  auto old = streams[0];
  rtcStart();
  ASSERT_TRUE(old->closed);
  const size_t before = channel->sent.size();
  const auto statusCount = statuses.size();
  RtcStatsSample sample;
  sample.width = 10;
  old->callbacks.onCaptureStopped();
  old->callbacks.onConnectionState("failed");
  old->callbacks.onCaptureConfigured(201, 10, 10);
  old->callbacks.onStats(sample);
  KVLEnvelope ping;
  ping.mutable_ping()->set_client_time_ns(5);
  old->callbacks.onDataMessage(Framing::encode(ping));
  drain();
  EXPECT_EQ(channel->sent.size(), before);
  EXPECT_EQ(statuses.size(), statusCount);
  EXPECT_TRUE(onSession([&] { return manager->hasSession(); }));
  EXPECT_TRUE(old->dataEnvelopes().size() <= 1);  // the stats it sent itself, nothing answered
  for (const auto& e : old->dataEnvelopes()) EXPECT_FALSE(e.has_pong());
}

TEST_F(SessionStreamingTest, CurrentStreamCallbacks) {
  viewport(800, 600);
  rtcStart();
  auto stream = streams[0];

  // Statistics: framed on the data channel, and the status line.
  RtcStatsSample sample;
  sample.width = 1920;
  sample.height = 1080;
  sample.codec = "video/H265";
  sample.sentFps = 60;
  sample.kbps = 12500;
  sample.rttMs = 8;
  stream->callbacks.onStats(sample);
  drain();
  auto data = stream->dataEnvelopes();
  ASSERT_FALSE(data.empty());
  // The data channel carries the codec as reported, "video/H265". Only the status line drops the
  // prefix and turns 12500 kbps into 12.5 Mbps.
  EXPECT_EQ(data.back().stats().codec(), "video/H265");
  EXPECT_EQ(data.back().stats().bitrate_kbps(), 12500u);
  EXPECT_EQ(statuses.back().stats, "1920x1080 H265 / 60 fps / 12.5 Mbps / RTT 8 ms");

  // A ping on the data channel is answered there.
  KVLEnvelope ping;
  ping.mutable_ping()->set_client_time_ns(77);
  stream->callbacks.onDataMessage(Framing::encode(ping));
  drain();
  data = stream->dataEnvelopes();
  EXPECT_EQ(data.back().pong().client_time_ns(), 77u);

  // Capture configured: pointer confined to the display, status shows the stream.
  desktop->position = std::make_pair(3000.0, 10.0);
  stream->callbacks.onCaptureConfigured(201, 1280, 720);
  drain();
  EXPECT_TRUE(calls->has("confine 0,1920"));
  EXPECT_TRUE(calls->has("center 201 0.500000,0.500000"));
  EXPECT_EQ(statuses.back().detail, "配信中 1280x720 H265");
  EXPECT_EQ(streamer->capturedDisplay(), 201u);

  // Capture lost: a warning and a fresh display list.
  const size_t before = channel->sent.size();
  stream->callbacks.onCaptureStopped();
  drain();
  // The warning must be the first message after the loss, hence the exact index instead of a
  // search.
  EXPECT_TRUE(isNotice(channel->sent.at(before), KVLNotice::WARN, "映していた画面が見つからなくなりました"));

  // The peer simply went away: the stream ends, the session stays.
  stream->callbacks.onStreamEnded("eos");
  drain();
  EXPECT_TRUE(stream->closed);
  EXPECT_FALSE(onSession([&] { return streamer->running(); }));
  EXPECT_TRUE(onSession([&] { return manager->hasSession(); }));
}

// "disconnected" is a state ICE can recover from, so the session survives it. "failed" is final:
// the device gets a bye with the reason, and both the session and the stream are closed.
TEST_F(SessionStreamingTest, FailedIceConnectionEndsTheSession) {
  viewport(800, 600);
  rtcStart();
  streams[0]->callbacks.onConnectionState("disconnected");
  drain();
  EXPECT_TRUE(onSession([&] { return manager->hasSession(); }));
  streams[0]->callbacks.onConnectionState("failed");
  drain();
  EXPECT_FALSE(onSession([&] { return manager->hasSession(); }));
  EXPECT_EQ(channel->sent.back().bye().reason(), "WebRTC の接続に失敗");
  EXPECT_TRUE(streams[0]->closed);
}

TEST_F(SessionStreamingTest, StartFailuresTellTheDevice) {
  viewport(800, 600);
  // The notice is Japanese whatever failed; an English detail goes only to the log.
  const struct {
    std::optional<ServiceError> error;
    std::string shown;
  } failures[] = {
      {std::nullopt, "映像を開始できませんでした（不明なエラー）。もう一度お試しください"},
      {ServiceError("CaptureService", 2, "画面の取り込み開始が8秒以内に完了しませんでした"),
       "映像を開始できませんでした（画面の取り込み開始が8秒以内に完了しませんでした）。もう一度お試しください"},
      {ServiceError("CaptureService", 4, "capture: no display server to capture"),
       "映像を開始できませんでした（CaptureService エラー 4）。もう一度お試しください"},
  };
  // Stays set through the loop and the locked case after it. FakeStream throws it only when no
  // ServiceError is given, so it produces the first row and keeps later starts failing once
  // nextError is reset.
  nextFailure = "boom";
  for (const auto& f : failures) {
    nextError = f.error;
    rtcStart();
    EXPECT_TRUE(streams.back()->closed);
    EXPECT_TRUE(isNotice(channel->sent.back(), KVLNotice::ERROR, f.shown)) << f.shown;
  }
  nextError.reset();
  EXPECT_TRUE(calls->has("unmute"));
  // With the screen locked, a failed start is answered last with the lock state instead of an
  // error notice, so the device can tell that unlocking is what is needed.
  calls->locked = true;
  rtcStart();
  EXPECT_TRUE(channel->sent.back().has_screen_lock_state());
  EXPECT_TRUE(channel->sent.back().screen_lock_state().locked());
  // Retrying the capture is allowed only while the screen is unlocked and the stream current.
  EXPECT_FALSE(streams.back()->canRetryCapture());

  nextFailure.clear();
  nextVideoOnly = true;
  calls->locked = false;
  rtcStart([](KVLRtcStart& r) { r.set_audio(true); r.set_mute_host_audio(true); });
  EXPECT_TRUE(calls->has("mute"));
  bool videoOnlyNotice = false;
  // The whole message list is searched because only the presence of the warning matters here, not
  // its place relative to the offer.
  for (const auto& e : channel->sent)
    videoOnlyNotice |= isNotice(e, KVLNotice::WARN, "Mac の音を取り込めなかったため、映像だけで始めました");
  EXPECT_TRUE(videoOnlyNotice);
  EXPECT_TRUE(streams.back()->canRetryCapture());
}

// A stop from the device ends the stream but not the session, and clears the statistics text so
// old figures do not stay on display. A stop with no stream must not report a pause.
TEST_F(SessionStreamingTest, StopKeepsTheSessionAndPausesTheStatus) {
  viewport(800, 600);
  receive([] { KVLEnvelope e; e.mutable_rtc_stop(); return e; }());  // no stream: nothing
  EXPECT_TRUE(statuses.empty() || statuses.back().detail != "映像を一時停止中（端末のアプリが裏に回っています）");
  rtcStart();
  receive([] { KVLEnvelope e; e.mutable_rtc_stop(); return e; }());
  EXPECT_TRUE(streams[0]->closed);
  EXPECT_EQ(statuses.back().detail, "映像を一時停止中（端末のアプリが裏に回っています）");
  EXPECT_EQ(statuses.back().stats, "");
  EXPECT_TRUE(onSession([&] { return manager->hasSession(); }));
}

TEST_F(SessionStreamingTest, MeasuringStreamsShowThePatchAndSendItsPosition) {
  viewport(800, 600);
  auto patchPositions = [](FakeStream& stream) {
    std::vector<std::pair<float, float>> out;
    for (const auto& e : stream.dataEnvelopes())
      if (e.has_patch_pos()) out.emplace_back(e.patch_pos().x(), e.patch_pos().y());
    return out;
  };
  struct Case {
    const char* name;
    bool mode;
    bool requested;
    bool measuring;
  } cases[] = {
      {"neither", false, false, false},
      {"the request asks", false, true, true},
      {"measurement mode set after start-up", true, false, true},
      {"measurement mode turned off again", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->setMeasurementMode(c.mode);
    rtcStart([&](KVLRtcStart& r) { r.set_measurement(c.requested); });
    auto stream = streams.back();
    // Removes the "show patch" entries of the previous case; without this the non-measuring cases
    // would find them and fail.
    calls->log.clear();
    // Once per capture configuration.
    stream->callbacks.onCaptureConfigured(202, 1280, 720);
    drain();
    stream->callbacks.onCaptureConfigured(201, 1280, 720);
    drain();
    using Positions = std::vector<std::pair<float, float>>;
    if (c.measuring) {
      EXPECT_TRUE(calls->has("show patch 202"));
      EXPECT_TRUE(calls->has("show patch 201"));
      // Two configurations give two positions, equal because the fake reports the same centre for
      // both displays.
      EXPECT_EQ(patchPositions(*stream), (Positions{{0.9f, 0.25f}, {0.9f, 0.25f}}));
    } else {
      EXPECT_FALSE(calls->has("show patch 202"));
      EXPECT_TRUE(patchPositions(*stream).empty());
    }
  }

  // A patch that is not on the captured display sends no position; a stop hides it.
  calls->patchCenter.reset();
  rtcStart([](KVLRtcStart& r) { r.set_measurement(true); });
  streams.back()->callbacks.onCaptureConfigured(202, 1280, 720);
  drain();
  EXPECT_TRUE(calls->has("show patch 202"));
  EXPECT_TRUE(patchPositions(*streams.back()).empty());
  receive([] { KVLEnvelope e; e.mutable_rtc_stop(); return e; }());
  EXPECT_TRUE(calls->has("hide patch"));
}

TEST_F(SessionStreamingTest, PointerPositionIsSampledAndSentOnlyWhenItMoves) {
  viewport(800, 600);
  rtcStart();
  auto stream = streams[0];
  auto pointerMessages = [&] {
    std::vector<KVLPointerPos> out;
    for (const auto& e : stream->dataEnvelopes())
      if (e.has_pointer_pos()) out.push_back(e.pointer_pos());
    return out;
  };
  desktop->position = std::make_pair(960.0, 540.0);
  // The first sample is due 500 ms after the start: nothing at 499 ms, one message a millisecond
  // later. Later samples come every 33 ms. The clock is advanced on the session queue, and the
  // result is read without a drain.
  onSession([&] { clock.advance(499ms); });
  EXPECT_TRUE(pointerMessages().empty());
  onSession([&] { clock.advance(1ms); });
  ASSERT_EQ(pointerMessages().size(), 1u);
  // Positions are fractions of the captured display's size: 960 / 1920 is 0.5.
  EXPECT_FLOAT_EQ(pointerMessages()[0].x(), 0.5f);
  EXPECT_TRUE(pointerMessages()[0].visible());
  EXPECT_FLOAT_EQ(pointerMessages()[0].display_w_pt(), 1920.0f);

  // A shift of 0.0004 of the width is too small to send, and 0.0006 is enough. The second is only
  // 0.0002 past the previous sample, so the comparison is with the last position sent, not the
  // last one sampled. Slow movement therefore adds up and is reported in the end.
  desktop->position = std::make_pair(960.0 + 1920 * 0.0004, 540.0);
  onSession([&] { clock.advance(33ms); });
  EXPECT_EQ(pointerMessages().size(), 1u);
  desktop->position = std::make_pair(960.0 + 1920 * 0.0006, 540.0);
  onSession([&] { clock.advance(33ms); });
  EXPECT_EQ(pointerMessages().size(), 2u);
  // On another display: not visible, outside 0...1.
  desktop->position = std::make_pair(2500.0, 10.0);
  onSession([&] { clock.advance(33ms); });
  ASSERT_EQ(pointerMessages().size(), 3u);
  EXPECT_FALSE(pointerMessages()[2].visible());
  // 2500 / 1920 is about 1.3. The value is not clamped to the edge, so it agrees with visible
  // being false.
  EXPECT_GT(pointerMessages()[2].x(), 1.0f);
  // After a stop nothing more is sampled.
  receive([] { KVLEnvelope e; e.mutable_rtc_stop(); return e; }());
  desktop->position = std::make_pair(10.0, 10.0);
  // Long enough for about thirty samples, with the pointer moved, so a sampler still running would
  // have sent something.
  onSession([&] { clock.advance(1s); });
  EXPECT_EQ(pointerMessages().size(), 3u);
}

TEST(SessionStreamingStatic, StatusLine) {
  RtcStatsSample s;
  s.width = 1920;
  s.height = 1080;
  s.codec = "video/H265";
  s.sentFps = 60;
  s.kbps = 12500;
  s.rttMs = 8;
  EXPECT_EQ(SessionStreamer::statsLine(s), "1920x1080 H265 / 60 fps / 12.5 Mbps / RTT 8 ms");
  // The line goes to the device and the log: the user's decimal comma does not reach it.
  test::DecimalCommaLocale locale;
  EXPECT_EQ(SessionStreamer::statsLine(s), "1920x1080 H265 / 60 fps / 12.5 Mbps / RTT 8 ms");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The shield gets the cursor choice and the resolved display ID rather than the UUID: 202 for
// "UUID-SIDE", and 0 when the request names no display.
TEST_F(SessionStreamingTest, ShieldLearnsWhoDrawsThePointerAndWhichDisplayIsStreamed) {
  viewport(1200, 2000);
  rtcStart([](KVLRtcStart& r) {
    r.set_local_cursor(true);
    r.set_display_uuid("UUID-SIDE");
  });
  EXPECT_TRUE(calls->has("shield cursor local=1"));
  EXPECT_TRUE(calls->has("shield display 202"));
  rtcStart();
  EXPECT_TRUE(calls->has("shield cursor local=0"));
  EXPECT_TRUE(calls->has("shield display 0"));
}

TEST_F(SessionStreamingTest, ShieldLearnsWhenNoDisplayIsStreamedAnyMore) {
  viewport(800, 600);
  // Each way a stream ends tells the shield, after the stream had told it its display; the
  // session's end comes last.
  nextFailure = "boom";
  const size_t beforeFailure = calls->count("shield stream stopped");
  rtcStart();
  // A start that throws counts as an ending too: the shield must hear exactly one stop, or it
  // would go on treating the display as streamed.
  EXPECT_EQ(calls->count("shield stream stopped"), beforeFailure + 1) << "start failed";
  nextFailure.clear();
  // The order matters: each ending is preceded by a new start, which needs a live session, so the
  // one that disconnects has to be last.
  const std::pair<const char*, std::function<void()>> endings[] = {
      {"stopped by the device", [&] { receive([] { KVLEnvelope e; e.mutable_rtc_stop(); return e; }()); }},
      {"peer went away", [&] {
         streams.back()->callbacks.onStreamEnded("eos");
         drain();
       }},
      {"session ended", [&] {
         onSession([&] { manager->disconnect("Mac で切断"); });
         drain();
       }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    rtcStart();
    ASSERT_TRUE(calls->has("shield display 0"));
    // Counted after the start, so only stops caused by the ending itself are compared. Exactly one
    // is expected, which also catches a path that reports the stop twice.
    const size_t before = calls->count("shield stream stopped");
    end();
    EXPECT_EQ(calls->count("shield stream stopped"), before + 1);
  }
}

}  // namespace
}  // namespace tavrin
