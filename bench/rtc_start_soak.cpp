// Soak of stream starts on a still screen: again and again a stream (H.264, 30 fps, 8,000
// kbit/s, viewport 800x600, with audio unless "noaudio") starts to a fresh aiortc receiver,
// which must decode a picture within 20 seconds; then the receiver closes its connection and
// the stream is closed. The screen never changes (four coloured quadrants painted once), so
// all a start has to show is what the capture delivers when it starts and what the stream
// sends again when the receiver connects.
//
// For each start that shows no picture it prints the host's log of that start and what the
// receiver got (video packets ending a frame, decoded frames). At the end: the count of starts,
// those without a picture, and the time from the answer to the first decoded frame (p50, p95,
// max). Needs an X server and PulseAudio (for the audio) in a private network namespace:
//
//   tests/env/with-env.sh --x --pulse --netns -- build/bench/rtc_start_soak [starts] [audio|noaudio] [late ms]
//
// Defaults: 1,000 starts (about 25 minutes), with audio. With `late`, each receiver drops the
// media of a random first 0 to `ms` milliseconds, as a receiver does whose side of the
// connection comes up after the stream's: every start then meets what happens by chance about
// once in a thousand starts. Exits 1 when a start showed no picture.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aiortc_peer.h"
#include "hostcore/log.h"
#include "offer_answer.h"
#include "platform/folders.h"
#include "rtc/rtc_session.h"
#include "screen_paint.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

constexpr auto kPictureWait = 20s;

struct Outcome {
  bool answered = false;
  bool picture = false;
  double firstFrameMs = 0;  // from the answer to the first decoded frame
  int arrivals = 0;         // video packets ending a frame, as they reached the receiver
  int frames = 0;           // decoded frames
};

Outcome startOnce(bool audio, int missedMs) {
  Outcome out;
  test::AiortcPeer peer;
  if (!peer.running()) return out;
  peer.request({{"arrivals", true}});
  if (missedMs > 0) peer.request({{"miss_first_media_ms", missedMs}});
  test::OfferAnswer signalling(peer);  // outlives the stream, whose callbacks it takes
  auto host = RtcSession::create("H264", 8000, 30);
  host->offerLoopback = true;
  host->audioEnabled = audio;
  signalling.attach(*host);
  host->onStats = [](const RtcStatsSample&) {};
  try {
    host->start(0, 800, 600);
  } catch (const std::exception& e) {
    Log::warn(std::string("soak: start failed: ") + e.what());
    host->close();
    return out;
  }
  out.answered = !signalling.connect(*host).empty();
  const auto answeredAt = std::chrono::steady_clock::now();
  if (out.answered) {
    out.picture = peer.waitFor(kPictureWait, [](const nlohmann::json& msg) { return msg.contains("frame"); });
    out.firstFrameMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answeredAt).count();
  }
  peer.waitFor(0ms, [&](const nlohmann::json& msg) {
    out.arrivals += msg.contains("arrival");
    out.frames += msg.contains("frame");
    return false;
  });
  peer.quit();
  host->close();
  return out;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const bool audio = !(argc > 2 && !std::strcmp(argv[2], "noaudio"));
  const int lateMs = argc > 4 && !std::strcmp(argv[3], "late") ? std::max(0, std::atoi(argv[4])) : 0;
  std::mt19937 random(7);
  Log::open("rtc-start-soak");
  test::paintQuadrants();
  std::printf("%d stream starts on a still screen, %s audio, receivers late by up to %d ms, log %s\n", starts,
              audio ? "with" : "without", lateMs, Log::currentFile() ? Log::currentFile()->c_str() : "-");
  std::fflush(stdout);
  int failed = 0, unanswered = 0;
  std::vector<double> firstFrame;
  for (int i = 1; i <= starts; ++i) {
    Log::info("soak: start " + std::to_string(i));
    Log::flush();
    const size_t logFrom = folders::readFile(*Log::currentFile()).value_or("").size();
    const int missedMs = lateMs > 0 ? int(random() % unsigned(lateMs + 1)) : 0;
    const Outcome o = startOnce(audio, missedMs);
    if (!o.answered) {
      ++unanswered;
    } else if (o.picture) {
      firstFrame.push_back(o.firstFrameMs);
    } else {
      ++failed;
      Log::flush();
      const std::string log = folders::readFile(*Log::currentFile()).value_or("");
      std::printf("start %d: no picture within %lld s (the receiver dropped the first %d ms of media, got %d video "
                  "frames' last packets, decoded %d)\n"
                  "--- host log of start %d ---\n%s--- end of the log of start %d ---\n",
                  i, (long long)std::chrono::duration_cast<std::chrono::seconds>(kPictureWait).count(), missedMs, o.arrivals,
                  o.frames, i, log.size() > logFrom ? log.substr(logFrom).c_str() : "", i);
    }
    if (i % 50 == 0 || i == starts) {
      std::printf("%d starts: %d without a picture, %d unanswered; answer -> first frame p50 %.0f ms p95 %.0f ms max %.0f ms\n",
                  i, failed, unanswered, quantile(firstFrame, 0.5), quantile(firstFrame, 0.95), quantile(firstFrame, 1.0));
    }
    std::fflush(stdout);
  }
  return failed == 0 && unanswered == 0 ? 0 : 1;
}
