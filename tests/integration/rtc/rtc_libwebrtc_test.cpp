// The stream as a libwebrtc device receives it: headless Chromium in the private network
// namespace answers the host's offer, decodes the video and plays the sound, and reports what
// its own statistics and RTP timestamps show.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>

#include "aiortc_peer.h"
#include "chromium_display.h"
#include "offer_answer.h"
#include "pulse_tone.h"
#include "rtc/rtc_session.h"
#include "rtc/sdp_rewrite.h"
#include "screen_paint.h"
#include "support/memory_report.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Chromium starts slowly on a small, busy machine: every wait has a generous ceiling.
constexpr auto kCeiling = 120s;

// A stream from the host to Chromium, connected.
struct ChromiumStream {
  test::AiortcPeer chromium{TAVRIN_CHROMIUM_PEER};
  test::OfferAnswer signalling{chromium};
  std::shared_ptr<RtcSession> host;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> data;
  std::vector<RtcStatsSample> stats;

  void start(const std::string& codec, bool audio) {
    host = RtcSession::create(codec, 8000, 30);
    host->offerLoopback = true;
    host->audioEnabled = audio;
    host->setShowsCursor(false);
    signalling.attach(*host);
    host->onDataMessage = [this](const std::vector<uint8_t>& b) {
      std::lock_guard l(m);
      data.emplace_back(b.begin(), b.end());
      cv.notify_all();
    };
    host->onStats = [this](const RtcStatsSample& s) {
      std::lock_guard l(m);
      stats.push_back(s);
      cv.notify_all();
    };
    host->start(0, 640, 400);
    ASSERT_FALSE(signalling.connect(*host, kCeiling).empty()) << failure();
  }

  std::string failure() { return chromium.failure("chromium gave no reason"); }

  // Waits until Chromium's view satisfies `pred` (polled; the n-th probe answers the n-th request).
  bool probeUntil(const std::function<bool(const Json&)>& pred, Json& last) {
    return test::probeChromiumUntil(chromium, probes, kCeiling, pred, last);
  }

  ~ChromiumStream() {
    if (host) host->close();
  }
  int probes = 0;
};

// The video section's payload types, in the offer's order, by their encoding names.
std::vector<std::string> offeredVideoCodecs(const std::string& sdp) {
  std::vector<std::string> names, order;
  std::map<std::string, std::string> byType;
  bool inVideo = false;
  for (const std::string& l : sdp_rewrite::splitLines(sdp)) {
    if (l.rfind("m=", 0) == 0) {
      inVideo = l.rfind("m=video", 0) == 0;
      if (inVideo) {
        std::istringstream in(l);
        std::string field;
        for (int i = 0; in >> field; ++i)
          if (i >= 3) order.push_back(field);
      }
    } else if (inVideo && l.rfind("a=rtpmap:", 0) == 0) {
      const auto space = l.find(' ');
      byType[l.substr(9, space - 9)] = l.substr(space + 1, l.find('/') - space - 1);
    }
  }
  for (const std::string& pt : order) names.push_back(byType[pt]);
  return names;
}

TEST(RtcLibwebrtc, AnHevcRequestReachesAReceiverWithoutHevcAsH264) {
  ASSERT_NO_FATAL_FAILURE(test::paintQuadrants());
  ChromiumStream s;
  ASSERT_TRUE(s.chromium.running());
  ASSERT_NO_FATAL_FAILURE(s.start("H265", false));
  const std::string offer = s.signalling.offer();
  EXPECT_EQ(offeredVideoCodecs(offer), (std::vector<std::string>{"H265", "H264"})) << offer;
  Json view;
  // Decoded frames, and the page's video element showing them: it takes its size from the first
  // frame it renders, which on a busy machine comes some time after the decoder counted frames.
  ASSERT_TRUE(s.probeUntil(
      [](const Json& v) {
        return !v["video"].is_null() && v["video"].value("framesDecoded", 0) >= 3 && v["size"][0] > 0;
      },
      view))
      << "no decoded video; last view " << view.dump() << " " << s.failure();
  EXPECT_EQ(view["video"].value("codec", ""), "video/H264");
  EXPECT_EQ(view["size"][0], 640);  // the screen's shape within the 640 x 400 viewport
  const int expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ASSERT_EQ(view["colours"].size(), 4u) << view.dump();
  for (int q = 0; q < 4; ++q)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(view["colours"][q][c].get<int>(), expected[q][c], 40) << "quadrant " << q;
  // The statistics name the codec in use, not the one asked for ("?" until a tick has read it
  // from the negotiated caps, which can come after the first decoded frames).
  std::unique_lock l(s.m);
  EXPECT_TRUE(s.cv.wait_for(l, kCeiling, [&] {
    return !s.stats.empty() && !s.stats.back().codec.empty() && s.stats.back().codec != "?";
  }));
  EXPECT_EQ(s.stats.back().codec, "video/H264");
}

TEST(RtcLibwebrtc, ATonesOpusPacketsStepBy960AndAllReachTheReceiver) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/env/with-env.sh --pulse";
  ASSERT_NO_FATAL_FAILURE(test::paintQuadrants());
  ChromiumStream s;
  ASSERT_NO_FATAL_FAILURE(s.start("H264", true));
  Json view;
  ASSERT_TRUE(s.probeUntil([](const Json& v) { return !v["audio"].is_null(); }, view)) << view.dump();
  // A 440 Hz tone at half scale into the default sink, 20 s of it by the sample count.
  test::PulseTone tone;
  ASSERT_TRUE(tone.running());
  for (long n = 0; n < test::PulseTone::kRate * 20; n += test::PulseTone::kBlockFrames) ASSERT_TRUE(tone.playBlock());
  tone.finish();  // returns once the tone has been played
  // Its last packets may still be on their way through a busy machine: wait for them.
  s.probeUntil(
      [](const Json& v) { return !v["audio"].is_null() && v["audio"].value("totalSamplesReceived", 0.0) > 48000 * 19; },
      view);
  const Json audio = view["audio"];
  ASSERT_FALSE(audio.is_null()) << view.dump();
  const double received = audio.value("totalSamplesReceived", 0.0);
  const double concealed = audio.value("concealedSamples", 0.0);
  std::printf("chromium audio: %s\nopus steps: %s, other than 960: %s\n", audio.dump().c_str(),
              view["opusSteps"].dump().c_str(), view["opusOdd"].dump().c_str());
  EXPECT_GE(audio.value("packetsReceived", 0), 900);  // 20 s at 50 packets a second, and more
  EXPECT_GT(received, 48000 * 19);  // the last packets may still be on their way
  // Concealment and discarded packets follow the machine's load (a receiver that was not
  // scheduled for a while flushes the packets that piled up meanwhile), so they are printed, not
  // asserted; what the timestamps decide (every step 960) is.
  std::printf("concealed: %.2f %% of the samples, %d packets discarded\n",
              received > 0 ? 100 * concealed / received : 0.0, audio.value("packetsDiscarded", -1));
  ASSERT_FALSE(view["opusSteps"].empty());
  for (auto& [step, count] : view["opusSteps"].items()) EXPECT_EQ(step, "960") << count << " steps";
}

// A change after a still period, as typing and clicking make them, is on the device's display
// soon: what a user of a libwebrtc device feels is paint -> displayed, and a receiver that holds
// frames back for a jitter it estimates from the gaps of a stream that sends only on change adds
// well over 100 ms to it. The bound is loose enough for a busy machine. A stream that goes quiet
// between changes also looks frozen to it.
TEST(RtcLibwebrtc, AChangeAfterAStillPeriodIsOnTheDisplaySoon) {
  ASSERT_NO_FATAL_FAILURE(test::paintQuadrants());
  test::ChromiumDisplay chromium;
  ASSERT_TRUE(chromium.running());
  auto host = RtcSession::create("H264", 8000, 30);
  host->offerLoopback = true;
  host->setShowsCursor(false);
  chromium.attach(host);
  host->start(0, 800, 450);
  ASSERT_TRUE(chromium.connect(kCeiling)) << chromium.failure();
  ASSERT_TRUE(chromium.waitForVideo(1, kCeiling)) << chromium.failure();
  chromium.watchFrames();
  const Json before = chromium.probe(kCeiling);
  const auto paints = test::paintSparse(40, 33);
  const Json after = chromium.probe(kCeiling);
  const test::ChangeLatency latency = test::matchSparse(paints, chromium.shown());
  const test::ReceiverFigures figures = test::receiverFigures(before, after);
  std::printf("paint -> received %s\npaint -> displayed %s, %zu of %zu changes not seen\n"
              "freezes %.0f, jitter buffer %.1f ms (target %.1f ms), %.0f frames decoded\n",
              test::describe(latency.receivedMs).c_str(), test::describe(latency.displayedMs).c_str(),
              latency.missed, latency.changes, figures.freezes, figures.jitterBufferMs, figures.targetDelayMs,
              figures.framesDecoded);
  // Nearly every change is seen (a frame the receiver had to drop may hide one).
  EXPECT_GE(latency.displayedMs.size(), paints.size() * 9 / 10);
#ifndef TAVRIN_TEST_ASAN
  // The checked build's instrumented capture and encoder take several times as long: there the
  // time is only printed, and what does not depend on the machine's speed is checked.
  EXPECT_LT(test::quantile(latency.displayedMs, 0.5), 100.0);
#endif
  // The screen changed at least every 500 ms: Chromium saw no freeze (one or two allowed for a
  // receiver that a busy machine left unscheduled for a while).
  EXPECT_LE(figures.freezes, 2);
}

}  // namespace
}  // namespace tavrin
