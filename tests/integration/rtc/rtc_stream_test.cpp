// The stream session end to end inside a private network namespace: a real capture of Xvfb
// showing a known picture, our pipeline, and an independent GStreamer webrtcbin receiver in
// the same process that answers, decodes and talks on the data channel.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "aiortc_peer.h"
#include "eventually.h"
#include "gst_receiver.h"
#include "offer_answer.h"
#include "pulse_tone.h"
#include "quantile.h"
#include "screen_paint.h"
#include "hostcore/log.h"
#include "hostcore/mono_clock.h"
#include "unit/hostcore/log_capture.h"
#include "platform/linux/x_connection.h"
#include "rtc/rtc_session.h"
#include "rtc/rtp_pacer.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::paintAll;
using test::paintQuadrants;

// Everything the host's callbacks report, in arrival order.
struct HostEvents {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;  // "configured", "sdp", "candidate"
  std::string offer;
  std::vector<std::pair<int, std::string>> candidates;
  std::vector<std::string> data;
  std::vector<RtcStatsSample> stats;
  std::vector<std::chrono::steady_clock::time_point> statsTimes;
  std::vector<std::string> states;
  std::vector<std::string> ended;
  std::vector<RectD> regions;
  int width = 0, height = 0;

  template <typename P>
  bool waitFor(std::chrono::milliseconds t, P pred) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, pred);
  }
};

std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> cols;
  std::stringstream fields(line);
  for (std::string f; std::getline(fields, f, ',');) cols.push_back(f);
  return cols;
}

// Whether a statistics file of the log folder has a row with an available outgoing rate.
bool statsFileHasEstimate() {
  for (auto& e : std::filesystem::directory_iterator(Log::directory())) {
    if (e.path().filename().string().rfind("rtc-stats-", 0) != 0) continue;
    std::ifstream in(e.path());
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const auto cols = csvFields(line);
      if (cols.size() > 6 && cols[6] != "-1") return true;
    }
  }
  return false;
}

class RtcStreamTest : public testing::Test {
 protected:
  void SetUp() override { paintQuadrants(); }
  void TearDown() override {
    if (host) host->close();
  }

  // Makes the stream, wires it to the receiver and starts it; returns after the offer.
  void startStream(const std::string& codec, int viewportW, int viewportH, bool audio = false) {
    startStreamWith(codec, viewportW, viewportH, {}, audio);
  }
  // startStream with a last touch to the stream's settings before it starts.
  void startStreamWith(const std::string& codec, int viewportW, int viewportH,
                       const std::function<void(RtcSession&)>& configure, bool audio = false) {
    host = RtcSession::create(codec, maxKbps, fps);
    if (configure) configure(*host);
    host->offerLoopback = true;
    host->audioEnabled = audio;
    host->setShowsCursor(false);
    host->onCaptureConfigured = [this](uint32_t, int w, int h) {
      std::lock_guard l(ev.m);
      ev.order.push_back("configured");
      ev.width = w;
      ev.height = h;
    };
    host->onLocalSdp = [this](const std::string& sdp) {
      {
        std::lock_guard l(ev.m);
        ev.order.push_back("sdp");
        ev.offer = sdp;
        ev.cv.notify_all();
      }
      signalling.offered(sdp);
    };
    host->onLocalCandidate = [this](const std::string& mid, int32_t mline, const std::string& cand) {
      {
        std::lock_guard l(ev.m);
        ev.order.push_back("candidate");
        ev.candidates.emplace_back(mline, cand);
        ev.cv.notify_all();
      }
      signalling.candidate(mid, mline, cand);
    };
    host->onDataMessage = [this](const std::vector<uint8_t>& b) {
      std::lock_guard l(ev.m);
      ev.data.emplace_back(b.begin(), b.end());
      ev.cv.notify_all();
    };
    host->onStats = [this](const RtcStatsSample& s) {
      std::lock_guard l(ev.m);
      ev.stats.push_back(s);
      ev.statsTimes.push_back(std::chrono::steady_clock::now());
      ev.cv.notify_all();
    };
    host->onStreamEnded = [this](const std::string& reason) {
      std::lock_guard l(ev.m);
      ev.ended.push_back(reason);
      ev.cv.notify_all();
    };
    host->onRegionConfigured = [this](RectD r, int w, int h) {
      std::lock_guard l(ev.m);
      ev.regions.push_back(r);
      ev.cv.notify_all();
    };
    host->onConnectionState = [this](const std::string& s) {
      std::lock_guard l(ev.m);
      ev.states.push_back(s);
      ev.cv.notify_all();
    };
    receiver.onCandidate = [this](int mline, const std::string& cand) { host->addRemoteCandidate("", mline, cand); };
    startedAt = std::chrono::steady_clock::now();
    host->start(0, viewportW, viewportH);
  }

  // startStream, answer, and the first decoded frame.
  void streaming(const std::string& codec, int viewportW, int viewportH, bool audio = false) {
    ASSERT_NO_FATAL_FAILURE(startStream(codec, viewportW, viewportH, audio));
    ASSERT_NO_FATAL_FAILURE(answer());
    ASSERT_TRUE(receiver.waitVideo(60s)) << "no decoded video";  // the bound only ends a failing test
  }

  // Answers the offer and exchanges the candidates gathered so far.
  void answer() { ASSERT_FALSE(signalling.connect(*host).empty()); }

  // The stream's maximum rate and frame rate, for the streams started after they are set.
  int maxKbps = 8000;
  int fps = 30;
  std::shared_ptr<RtcSession> host;
  std::unique_ptr<test::GstReceiver> receiverOwned = std::make_unique<test::GstReceiver>();
  test::GstReceiver& receiver = *receiverOwned;
  HostEvents ev;
  test::OfferAnswer signalling{[this](const std::string& offer, auto) { return receiver.answer(offer); },
                               [this](const std::string&, int mline, const std::string& cand) {
                                 receiver.addCandidate(mline, cand);
                               }};
  std::chrono::steady_clock::time_point startedAt;  // just before the stream's start
};

// Colour channels near the expected value (the picture went through NV12 and a lossy codec).
void expectColour(const test::GstReceiver::VideoFrame& f, int x, int y, int r, int g, int b) {
  auto c = f.at(x, y);
  EXPECT_NEAR(c[0], r, 40) << "at " << x << "," << y;
  EXPECT_NEAR(c[1], g, 40) << "at " << x << "," << y;
  EXPECT_NEAR(c[2], b, 40) << "at " << x << "," << y;
}

void expectQuadrants(const test::GstReceiver::VideoFrame& f) {
  const int w = f.width, h = f.height;
  expectColour(f, w / 4, h / 4, 255, 0, 0);
  expectColour(f, 3 * w / 4, h / 4, 0, 255, 0);
  expectColour(f, w / 4, 3 * h / 4, 0, 0, 255);
  expectColour(f, 3 * w / 4, 3 * h / 4, 255, 255, 255);
}

TEST_F(RtcStreamTest, H264StreamsThePictureWithDataChannelStatsAndLoopbackCandidates) {
  ASSERT_NO_FATAL_FAILURE(startStream("H264", 640, 400));
  {
    std::lock_guard l(ev.m);
    // The capture was configured (first frame) before the offer; no candidate before the offer.
    ASSERT_GE(ev.order.size(), 2u);
    EXPECT_EQ(ev.order[0], "configured");
    EXPECT_EQ(ev.order[1], "sdp");
    EXPECT_NE(ev.offer.find("m=video"), std::string::npos);
    EXPECT_NE(ev.offer.find("H264/90000"), std::string::npos);
    EXPECT_NE(ev.offer.find("packetization-mode=1"), std::string::npos);
    EXPECT_NE(ev.offer.find("profile-level-id=42e0"), std::string::npos);
    EXPECT_NE(ev.offer.find("a=sendonly"), std::string::npos);
    EXPECT_NE(ev.offer.find("webrtc-datachannel"), std::string::npos);
    EXPECT_NE(ev.offer.find("a=group:BUNDLE"), std::string::npos);
    // The receiver is asked for transport-wide congestion control feedback.
    EXPECT_NE(ev.offer.find("draft-holmer-rmcat-transport-wide-cc-extensions-01"), std::string::npos) << ev.offer;
    EXPECT_NE(ev.offer.find("a=rtcp-fb:96 transport-cc"), std::string::npos) << ev.offer;
  }
  // Data sent before the channel opens is queued and arrives first, in order.
  host->sendData({'o', 'n', 'e'});
  host->sendData({'t', 'w', 'o'});
  ASSERT_TRUE(ev.waitFor(10s, [&] {
    for (auto& [m, c] : ev.candidates)
      if (c.find(" 127.0.0.1 ") != std::string::npos) return true;
    return false;
  })) << "no loopback candidate";
  ASSERT_NO_FATAL_FAILURE(answer());

  ASSERT_TRUE(receiver.waitVideo(20s, 3)) << "no decoded video";
  auto frame = receiver.lastVideo();
  int w, h;
  {
    std::lock_guard l(ev.m);
    w = ev.width;
    h = ev.height;
  }
  EXPECT_EQ(frame.width, w);
  EXPECT_EQ(frame.height, h);
  EXPECT_EQ(w, 640);  // Xvfb's 16:10 or 16:9 screen fits 640 wide
  expectQuadrants(frame);

  ASSERT_TRUE(receiver.waitMessages(2, 10s));
  EXPECT_EQ(receiver.messages()[0], "one");
  EXPECT_EQ(receiver.messages()[1], "two");
  host->sendData({'t', 'h', 'r', 'e', 'e'});
  ASSERT_TRUE(receiver.waitMessages(3, 30s));
  EXPECT_EQ(receiver.messages()[2], "three");
  receiver.send("ping");
  ASSERT_TRUE(ev.waitFor(30s, [&] { return !ev.data.empty(); }));
  EXPECT_EQ(ev.data[0], "ping");

  ASSERT_TRUE(ev.waitFor(30s, [&] { return ev.stats.size() >= 3; }));
  {
    std::lock_guard l(ev.m);
    // One sample a second at most: the third cannot come before three seconds have passed.
    EXPECT_GE(ev.statsTimes[2] - startedAt, 3s);
    const RtcStatsSample& s = ev.stats.back();
    EXPECT_EQ(s.codec, "video/H264");
    EXPECT_EQ(s.width, w);
    EXPECT_EQ(s.height, h);
    EXPECT_DOUBLE_EQ(s.targetKbps, 8000);
    EXPECT_GE(s.rttMs, 0);  // from the receiver's reports on our video SSRC
    EXPECT_TRUE(std::find(ev.states.begin(), ev.states.end(), "connected") != ev.states.end() ||
                std::find(ev.states.begin(), ev.states.end(), "completed") != ev.states.end());
  }
  // A picture that changes is sent: the stats count frames once the screen moves.
  paintQuadrants();
  ASSERT_TRUE(ev.waitFor(30s, [&] {
    for (auto& s : ev.stats)
      if (s.sentFps > 0 && s.kbps > 0) return true;
    return false;
  }));

  // Once the receiver's first report arrives (receivers send them every few seconds), the
  // statistics file carries the available outgoing rate.
  EXPECT_TRUE(ev.waitFor(30s, [&] { return statsFileHasEstimate(); })) << "no row with an available outgoing rate";

  // The statistics file has the header and rows of 15 columns.
  host->close();
  Log::flush();
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(Log::directory())) {
    if (e.path().filename().string().rfind("rtc-stats-", 0) != 0) continue;
    ++files;
    std::ifstream in(e.path());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "t,capturedFps,framesSentPerSec,kbps,encodeMs,targetKbps,availableOutKbps,rttMs,"
                    "qualityLimitation,width,height,encoder,codec,captureToWireP50Ms,captureToWireMaxMs");
    int rows = 0;
    while (std::getline(in, line)) {
      ++rows;
      EXPECT_EQ(std::count(line.begin(), line.end(), ','), 14) << line;
      // A row with the estimate names its reason: "none", or "bandwidth" under load.
      const auto cols = csvFields(line);
      if (cols.size() > 8 && cols[6] != "-1") {
        EXPECT_GE(std::stod(cols[6]), 300) << line;
        EXPECT_TRUE(cols[8] == "none" || cols[8] == "bandwidth") << line;
      }
    }
    EXPECT_GE(rows, 3);
  }
  EXPECT_EQ(files, 1);
}

TEST_F(RtcStreamTest, CloseStopsEveryCallbackAndIsIdempotent) {
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 320, 200));
  ASSERT_TRUE(ev.waitFor(30s, [&] { return !ev.stats.empty(); }));
  host->close();
  size_t stats, data, candidates, states;
  {
    std::lock_guard l(ev.m);
    stats = ev.stats.size();
    data = ev.data.size();
    candidates = ev.candidates.size();
    states = ev.states.size();
  }
  receiver.send("late");
  host->sendData({'x'});
  host->close();
  EXPECT_TRUE(host->closed());
  std::this_thread::sleep_for(2500ms);
  std::lock_guard l(ev.m);
  EXPECT_EQ(ev.stats.size(), stats);
  EXPECT_EQ(ev.data.size(), data);
  EXPECT_EQ(ev.candidates.size(), candidates);
  EXPECT_EQ(ev.states.size(), states);
}

TEST_F(RtcStreamTest, CloseFromInsideCallbacksOnThePipelinesThreads) {
  std::promise<void> closedInside;
  std::atomic<bool> once{false};
  // The first ICE state closes the stream from webrtcbin's own thread.
  host = RtcSession::create("H264", 8000, 30);
  host->offerLoopback = true;
  std::weak_ptr<RtcSession> weak = host;
  host->onConnectionState = [&, weak](const std::string&) {
    if (once.exchange(true)) return;
    if (auto s = weak.lock()) s->close();
    closedInside.set_value();
  };
  signalling.attach(*host);
  receiver.onCandidate = [this](int mline, const std::string& cand) { host->addRemoteCandidate("", mline, cand); };
  host->start(0, 320, 200);
  ASSERT_NO_FATAL_FAILURE(answer());
  ASSERT_EQ(closedInside.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(host->closed());
}

TEST_F(RtcStreamTest, CloseBeforeStartMakesStartCancelled) {
  host = RtcSession::create("H264", 8000, 30);
  host->close();
  EXPECT_THROW(host->start(0, 640, 400), RtcSession::Cancelled);
}

TEST_F(RtcStreamTest, CloseDuringStartEndsItWithCancellation) {
  host = RtcSession::create("H264", 8000, 30);
  host->offerLoopback = true;
  host->onLocalSdp = [](const std::string&) { ADD_FAILURE() << "offer after close"; };
  // Closed in the middle of the start: once the capture is configured, before the offer.
  host->onCaptureConfigured = [this](uint32_t, int, int) { host->close(); };
  auto run = std::async(std::launch::async, [&] { host->start(0, 640, 400); });
  EXPECT_THROW(run.get(), RtcSession::Cancelled);
}

TEST_F(RtcStreamTest, H265StreamsThePictureToAGStreamerReceiver) {
  ASSERT_NO_FATAL_FAILURE(startStream("H265", 640, 400));
  {
    // Both codecs on offer, the asked one first; a receiver that decodes HEVC takes it.
    std::lock_guard l(ev.m);
    EXPECT_NE(ev.offer.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"), std::string::npos) << ev.offer;
    EXPECT_NE(ev.offer.find("a=rtpmap:96 H265/90000"), std::string::npos);
    EXPECT_NE(ev.offer.find("a=rtpmap:97 H264/90000"), std::string::npos);
    EXPECT_NE(ev.offer.find("a=fmtp:97 packetization-mode=1"), std::string::npos);
  }
  ASSERT_NO_FATAL_FAILURE(answer());
  ASSERT_TRUE(receiver.waitVideo(20s, 3)) << "no decoded video";
  auto frame = receiver.lastVideo();
  EXPECT_EQ(frame.width, 640);
  expectQuadrants(frame);
  ASSERT_TRUE(ev.waitFor(30s, [&] { return !ev.stats.empty() && ev.stats.back().codec == "video/H265"; }));

  // A picture captured once the encoder runs comes in the encoder's own plane layout and shows
  // the same colours (orange: swapped chroma planes would turn it blue).
  paintAll(0xff8000);
  auto isOrange = [](const test::GstReceiver::VideoFrame& f) {
    const auto c = f.at(f.width / 2, f.height / 2);
    return std::abs(c[0] - 255) < 40 && std::abs(c[1] - 128) < 40 && c[2] < 40;
  };
  for (int seen = receiver.videoFrames(); !isOrange(receiver.lastVideo());)
    ASSERT_TRUE(receiver.waitVideo(20s, ++seen)) << "the new picture never arrived";
  frame = receiver.lastVideo();
  for (auto [x, y] : {std::pair{frame.width / 4, frame.height / 4}, {3 * frame.width / 4, 3 * frame.height / 4}})
    expectColour(frame, x, y, 255, 128, 0);
}

// Changes that follow still periods (while the still picture is being refined) all reach the
// receiver, and it never falls back to the picture before them. How soon they leave depends on
// the machine: it is printed here and measured by bench/rtc_latency_bench.
TEST_F(RtcStreamTest, EveryChangeAfterAStillPeriodShowsAndStays) {
  static constexpr uint32_t palette[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  auto nearest = [](const test::GstReceiver::VideoFrame& f) {
    const auto c = f.at(f.width / 2, f.height / 2);
    int best = 0, bestDistance = INT32_MAX;
    for (int i = 0; i < 4; ++i) {
      const int d = std::abs(c[0] - int(palette[i] >> 16)) + std::abs(c[1] - int((palette[i] >> 8) & 0xff)) +
                    std::abs(c[2] - int(palette[i] & 0xff));
      if (d < bestDistance) bestDistance = d, best = i;
    }
    return best;
  };
  // What the stream's and the receiver's threads report. They go on calling in until the
  // fixture ends them, after this body has returned, so they share it rather than borrow it.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, uint64_t>> shown;  // decoded colour changes: (colour, arrival)
    std::vector<uint64_t> frameTimes;             // every frame's time as it left the payloader
  };
  auto seen = std::make_shared<Seen>();
  auto& m = seen->m;
  auto& cv = seen->cv;
  auto& shown = seen->shown;
  auto& frameTimes = seen->frameTimes;
  receiver.onVideoFrame = [seen, nearest](const test::GstReceiver::VideoFrame& f) {
    const int colour = nearest(f);
    std::lock_guard l(seen->m);
    if (seen->shown.empty() || seen->shown.back().first != colour) seen->shown.emplace_back(colour, MonoClock::nowNs());
    seen->cv.notify_all();
  };
  paintAll(palette[3]);
  ASSERT_NO_FATAL_FAILURE(startStreamWith("H264", 640, 400, [seen](RtcSession& s) {
    s.onFirstPacket = [seen](uint64_t captureNs, uint64_t) {
      std::lock_guard l(seen->m);
      seen->frameTimes.push_back(captureNs);
      seen->cv.notify_all();
    };
  }));
  ASSERT_NO_FATAL_FAILURE(answer());
  ASSERT_TRUE(receiver.waitVideo(20s));
  const uint64_t interval = 1'000'000'000 / 30;
  std::vector<uint64_t> toWire, toScreen;
  std::mt19937 random(20);
  for (int i = 0; i < 40; ++i) {
    // A still period of 300 to 500 ms, counted from the last change on the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 201));
    const int colour = i % 3;  // never the starting white
    const uint64_t painted = paintAll(palette[colour]);
    // The frame that carries the change is the first whose grab was due no earlier than one
    // interval before the paint was done; its time is the one its RTP timestamp carries.
    auto carrier = [&] {
      return std::find_if(frameTimes.begin(), frameTimes.end(), [&](uint64_t t) { return t + interval >= painted; });
    };
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] {
      return shown.back().first == colour && shown.back().second > painted && carrier() != frameTimes.end();
    })) << "change " << i << " never showed";
    toScreen.push_back(shown.back().second - painted);
    toWire.push_back(std::max(*carrier(), painted) - painted);
    frameTimes.clear();
  }
  std::lock_guard l(m);
  // Every change shows once and stays: no older picture comes back after it.
  std::vector<int> sequence;
  for (auto& [colour, t] : shown) sequence.push_back(colour);
  for (size_t i = 2; i < sequence.size(); ++i) EXPECT_NE(sequence[i], sequence[i - 2]) << "a stale picture came back";
  std::printf("paint -> frame time p50 %.1f ms p100 %.1f ms; paint -> decoded p50 %.1f ms p95 %.1f ms\n",
              test::quantile(toWire, 0.5) / 1e6, test::quantile(toWire, 1.0) / 1e6,
              test::quantile(toScreen, 0.5) / 1e6, test::quantile(toScreen, 0.95) / 1e6);
}

TEST_F(RtcStreamTest, ViewportUpdateResizesTheDecodedVideo) {
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 640, 400));
  host->updateViewport(320, 200);
  int w;
  {
    std::lock_guard l(ev.m);
    w = ev.width;
  }
  EXPECT_LE(w, 320);
  EXPECT_GE(w, 316);
  // A new size means a new encoder whose first frame is a key frame: the receiver follows.
  const bool resized = test::eventually([&] { return receiver.lastVideo().width == w; }, 30s);
  EXPECT_TRUE(resized);
  expectQuadrants(receiver.lastVideo());
}

TEST_F(RtcStreamTest, RegionShowsOnlyThatPartOfTheScreen) {
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 640, 400));
  host->updateRegion({0.0, 0.0, 0.5, 0.5});  // the red quadrant
  ASSERT_TRUE(ev.waitFor(30s, [&] { return ev.regions.size() >= 2; }));
  {
    std::lock_guard l(ev.m);
    EXPECT_EQ(ev.regions.front(), (RectD{0, 0, 1, 1}));
    EXPECT_EQ(ev.regions.back(), (RectD{0, 0, 0.5, 0.5}));
  }
  const bool red = test::eventually(
      [&] {
        auto f = receiver.lastVideo();
        auto a = f.at(f.width / 8, f.height / 8), b = f.at(7 * f.width / 8, 7 * f.height / 8);
        return a[0] > 200 && a[1] < 60 && b[0] > 200 && b[1] < 60 && b[2] < 60;
      },
      30s);
  EXPECT_TRUE(red);
}

TEST_F(RtcStreamTest, TheReceiversKeyFrameRequestReachesTheEncoder) {
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 320, 200));
  test::LogCapture log;
  int polls = 0;
  const bool requested = test::eventually(
      [&] {
        // Asked again each second, as a receiver that still waits for its key frame does: the host
        // serves one request in 300 ms, and the receiver may have asked at the start of the stream.
        if (polls++ % 10 == 0) receiver.requestKeyFrame();
        return log.text().find("rtc key frame requested by the receiver") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(requested);
}

// A frame's packets beyond the pacer's burst leave spread over part of the frame interval, not
// as one burst at line rate: each big frame reaches the receiver over a good share of the time
// the pacing gives that part of it, and the stream keeps playing.
TEST_F(RtcStreamTest, ABigFramesPacketsArriveSpreadOverTime) {
  // A slow stream, so that its pacing is far slower than the fastest burst a loaded machine
  // sends and receives, at a frame rate whose key frames reach beyond the burst.
  maxKbps = 2000;
  fps = 5;
  constexpr size_t kBigFrame = 10;  // packets
  test::paintNoise(22);
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 1280, 720));
  ASSERT_TRUE(receiver.recordPackets());
  struct Frame {
    uint64_t first = UINT64_MAX, last = 0;
    size_t packets = 0, bytes = 0;
  };
  // The fastest pacing this stream can have (its maximum rate, before any estimate lowers it),
  // and what of a frame may leave at once after a quiet spell.
  const double rateBps = RtpPacer::kPacingFactor * maxKbps * 1000;
  const double burstBytes = rateBps / 8 * double(RtpPacer::kBurstWindowNs) / 1e9;
  auto frames = [&] {
    std::map<std::pair<int, uint32_t>, Frame> byTime;
    for (const auto& p : receiver.packets()) {
      Frame& f = byTime[{p.payloadType, p.rtpTime}];
      f.first = std::min(f.first, p.arrivalNs);
      f.last = std::max(f.last, p.arrivalNs);
      f.packets += 1;
      f.bytes += p.bytes;
    }
    return byTime;
  };
  auto bigFrames = [&] {
    size_t n = 0;
    for (const auto& [key, f] : frames()) n += f.packets >= kBigFrame;
    return n;
  };
  // Frames that cannot leave in one burst: (nearly) all of a smaller one does.
  auto beyondTheBurst = [&] {
    std::vector<Frame> big;
    for (const auto& [key, f] : frames())
      if (f.packets >= kBigFrame && double(f.bytes) >= burstBytes + 8 * 1200) big.push_back(f);
    return big;
  };
  // Key frames of new noise pictures: the receiver asks for one, and a new picture makes the
  // encoder send it (a still screen sends nothing once refined). Their size varies around the
  // burst, so new ones are asked for until four have come beyond it.
  for (uint32_t attempt = 0; attempt < 16 && beyondTheBurst().size() < 4; ++attempt) {
    const size_t before = bigFrames();
    receiver.requestKeyFrame();
    test::paintNoise(23 + attempt);
    const bool arrived = test::eventually([&] { return bigFrames() > before; }, 10s);
    ASSERT_TRUE(arrived) << "big frame " << before + 1 << " never arrived";
  }
  // Each such frame should take at least the time the fastest pacing gives it, or three
  // quarters of its interval.
  double best = 0;
  for (const Frame& f : beyondTheBurst()) {
    const double fastestSec = (double(f.bytes) - burstBytes) * 8 / rateBps;
    const double paced =
        std::min(fastestSec, RtpPacer::kSpreadShare / fps) * double(f.packets - 1) / double(f.packets);
    const double ratio = double(f.last - f.first) / 1e9 / paced;
    std::printf("frame of %zu packets (%zu bytes) beyond the burst: arrived over %.2f ms, %.2f of the paced %.2f ms\n", f.packets,
                f.bytes, double(f.last - f.first) / 1e6, ratio, paced * 1e3);
    best = std::max(best, ratio);
  }
  // Unpaced, a frame arrives over a few hundredths of that time; a loaded machine may squeeze a
  // frame or two, but not every one.
  ASSERT_GT(best, 0.0) << "no frame went beyond the burst";
  EXPECT_GT(best, 0.5);
  paintQuadrants();
  const bool playing = test::eventually(
      [&] {
        const auto f = receiver.lastVideo();
        const auto a = f.at(f.width / 4, f.height / 4), b = f.at(3 * f.width / 4, 3 * f.height / 4);
        return a[0] > 200 && a[1] < 60 && a[2] < 60 && b[0] > 200 && b[1] > 200 && b[2] > 200;
      },
      10s);
  EXPECT_TRUE(playing) << "the stream stopped playing";
}

TEST_F(RtcStreamTest, AfterThePeerClosesTheChannelMessagesAreDropped) {
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 320, 200));
  host->sendData({'a'});
  ASSERT_TRUE(receiver.waitMessages(1, 10s));
  test::LogCapture log;
  receiver.closeChannel();
  const bool closed =
      test::eventually([&] { return log.text().find("rtc data channel state: 3") != std::string::npos; }, 30s);
  ASSERT_TRUE(closed);
  for (int i = 0; i < 100; ++i) host->sendData({'x'});
  EXPECT_EQ(log.text().find("rtc data channel send failed"), std::string::npos);
  // The media keeps flowing; only the channel is gone.
  const int frames = receiver.videoFrames();
  paintQuadrants();
  EXPECT_TRUE(receiver.waitVideo(30s, frames + 1));
}

// A change on the screen: a rectangle in the top-left quadrant.
void paintRectangle(uint32_t pixel) {
  auto conn = XConnection::open();
  ASSERT_TRUE(conn);
  xcb_gcontext_t gc = xcb_generate_id(conn->get());
  xcb_create_gc(conn->get(), gc, conn->root(), XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t r{10, 10, 40, 40};
  xcb_poly_fill_rectangle(conn->get(), conn->root(), gc, 1, &r);
  free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
}

TEST_F(RtcStreamTest, AStillScreenIsSentAgainForRefinement) {
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 320, 200));
  // Quiet first: the picture has arrived, and a whole second passed without frames sent (what
  // the start and the connection sent is behind us).
  size_t from = 0;
  ASSERT_TRUE(ev.waitFor(60s, [&] {
    from = ev.stats.size();
    return from >= 2 && ev.stats.back().sentFps == 0;
  }));
  // One change (one drawing request, so one grab sees all of it), then a still screen:
  // the captured frame, then eight repeats 0.1 s apart from 0.1 s after it.
  paintRectangle(0x00ff00);
  ASSERT_TRUE(ev.waitFor(60s, [&] { return ev.stats.size() >= from + 3; }));
  std::lock_guard l(ev.m);
  double sent = 0;
  int captured = 0;
  for (size_t i = from; i < ev.stats.size(); ++i) {
    sent += ev.stats[i].sentFps;
    captured += ev.stats[i].capturedFps;
  }
  EXPECT_EQ(captured, 1);
  // A slow machine may also send the picture once more as a key frame (the connection coming up
  // late, or a frame dropped at the pipeline's door), but never a second run of repeats.
  EXPECT_GE(sent, captured + 8);
  EXPECT_LE(sent, captured + 9);
}

TEST_F(RtcStreamTest, FramesCountAsSentOnlyOnceThePeerIsConnected) {
  // Offered but never answered: frames are captured and encoded, none reaches a device.
  ASSERT_NO_FATAL_FAILURE(startStream("H264", 320, 200));
  ASSERT_TRUE(ev.waitFor(30s, [&] { return ev.stats.size() >= 1; }));
  paintRectangle(0x123456);
  ASSERT_TRUE(ev.waitFor(30s, [&] { return ev.stats.size() >= 4; }));
  {
    std::lock_guard l(ev.m);
    int captured = 0;
    for (size_t i = 1; i < ev.stats.size(); ++i) {
      EXPECT_EQ(ev.stats[i].sentFps, 0) << "sample " << i;
      captured += ev.stats[i].capturedFps;
    }
    EXPECT_GE(captured, 1);
  }
  // Once answered and connected, what is sent counts.
  ASSERT_NO_FATAL_FAILURE(answer());
  ASSERT_TRUE(receiver.waitVideo(20s)) << "no decoded video";
  paintRectangle(0x654321);
  EXPECT_TRUE(ev.waitFor(30s, [&] {
    for (const auto& s : ev.stats)
      if (s.sentFps > 0) return true;
    return false;
  }));
}

TEST_F(RtcStreamTest, AReceiverThatVanishesTurnsTheConnectionFailed) {
  ASSERT_NO_FATAL_FAILURE(streaming("H264", 320, 200));
  receiverOwned.reset();
  // Its consent runs out (unanswered keepalive checks, about 50 s in libnice): "failed".
  const bool failed = ev.waitFor(75s, [&] {
    return std::find(ev.states.begin(), ev.states.end(), "failed") != ev.states.end();
  });
  EXPECT_TRUE(failed);
  const auto t0 = std::chrono::steady_clock::now();
  host->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(RtcStreamTest, OpusAudioArrivesWhileAToneIsPlaying) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/env/with-env.sh --pulse";
  ASSERT_NO_FATAL_FAILURE(startStream("H264", 320, 200, true));
  {
    std::lock_guard l(ev.m);
    EXPECT_NE(ev.offer.find("OPUS/48000/2"), std::string::npos) << ev.offer;
    EXPECT_NE(ev.offer.find("sprop-stereo=1"), std::string::npos);
  }
  ASSERT_NO_FATAL_FAILURE(answer());
  ASSERT_TRUE(receiver.waitVideo(20s));
  // A 440 Hz tone at half scale into the default sink for a few seconds.
  std::atomic<bool> stop{false};
  std::thread tone([&] {
    test::PulseTone pacat;
    while (!stop && pacat.playBlock()) {
    }
  });
  const bool heard = receiver.waitAudio(4000, 15s);
  stop = true;
  tone.join();
  EXPECT_TRUE(heard) << "peak " << receiver.audioPeak() << " over " << receiver.audioSamples() << " samples";
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// aiortc, an independent implementation, receives H.264 and talks on "control".
TEST(RtcStreamAiortc, H264PictureAndDataChannelReachAiortcAndItsCloseEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(paintQuadrants());
  test::AiortcPeer peer;
  ASSERT_TRUE(peer.running());
  test::OfferAnswer signalling(peer);
  auto host = RtcSession::create("H264", 8000, 30);
  host->offerLoopback = true;
  host->setShowsCursor(false);
  std::mutex m;
  std::vector<std::string> data;
  std::condition_variable cv;
  signalling.attach(*host);
  host->onDataMessage = [&](const std::vector<uint8_t>& b) {
    std::lock_guard l(m);
    data.emplace_back(b.begin(), b.end());
    cv.notify_all();
  };
  std::vector<std::string> ended, states;
  host->onStreamEnded = [&](const std::string& reason) {
    std::lock_guard l(m);
    ended.push_back(reason);
    cv.notify_all();
  };
  host->onConnectionState = [&](const std::string& state) {
    std::lock_guard l(m);
    states.push_back(state);
  };
  host->start(0, 640, 400);
  ASSERT_FALSE(signalling.connect(*host).empty());
  host->sendData({'h', 'i'});
  nlohmann::json frame;
  ASSERT_TRUE(peer.waitFor(30s, [&](const nlohmann::json& msg) {
    if (!msg.contains("frame")) return false;
    frame = msg["frame"];
    return true;
  })) << "no decoded frame at aiortc";
  EXPECT_EQ(frame[0].get<int>(), 640);
  const int expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int q = 0; q < 4; ++q)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(frame[2][q][c].get<int>(), expected[q][c], 40) << "quadrant " << q;
  ASSERT_TRUE(peer.waitFor(10s, [](const nlohmann::json& msg) { return msg.value("data", "") == "hi"; }));
  peer.send("ping");
  std::unique_lock l(m);
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return !data.empty() && data[0] == "ping"; }));
  // The device closes its peer connection: webrtcbin reports the end of the association as a
  // pipeline error, which is the stream's end, not a failed connection.
  EXPECT_TRUE(ended.empty());
  peer.quit();
  EXPECT_TRUE(cv.wait_for(l, 15s, [&] { return !ended.empty(); }));
  EXPECT_TRUE(std::find(states.begin(), states.end(), "failed") == states.end());
  l.unlock();
  host->close();
}

// The stream's transport is up as soon as its own side of the DTLS handshake is done; the
// receiver's side may take longer, and what arrives meanwhile is lost (aiortc's own handshake
// ending a few milliseconds after the key frame that starts the stream was sent). On a still
// screen nothing else would ever come: the receiver still gets a picture once it takes media.
// Here it misses every frame the start sends (the key frame, the still refinement after it):
// with audio, whose packets bring its reports, and without, when it has nothing to report.
TEST(RtcStreamAiortc, AReceiverThatMissesTheStartsFramesStillGetsThePictureOfAStillScreen) {
  ASSERT_NO_FATAL_FAILURE(paintQuadrants());
  constexpr int kMissedMs = 2000;
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "with audio" : "video only");
    test::AiortcPeer peer;
    ASSERT_TRUE(peer.running());
    peer.request({{"miss_first_media_ms", kMissedMs}});
    test::OfferAnswer signalling(peer);
    auto host = RtcSession::create("H264", 8000, 30);
    host->offerLoopback = true;
    host->audioEnabled = audio;
    host->setShowsCursor(false);
    signalling.attach(*host);
    host->start(0, 640, 400);
    ASSERT_FALSE(signalling.connect(*host).empty());
    nlohmann::json frame;
    // The bound only ends a failing test: nothing changes on the screen after the start.
    const bool shown = peer.waitFor(30s, [&](const nlohmann::json& msg) {
      if (!msg.contains("frame")) return false;
      frame = msg["frame"];
      return true;
    });
    EXPECT_TRUE(shown) << "no picture at a receiver that was late for the start";
    if (shown) {
      const int expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      for (int q = 0; q < 4; ++q)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(frame[2][q][c].get<int>(), expected[q][c], 40) << "quadrant " << q;
    }
    host->close();
  }
}

}  // namespace
}  // namespace tavrin
