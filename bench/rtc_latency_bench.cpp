// Stream latency at 1920x1080 and 60 fps, two ways:
// - host side: from the grab of a frame to the first RTP packet of that frame leaving the
//   payloader (capture, YUV conversion, encoder, payloader);
// - glass to glass: from the moment a picture is on the X server to the moment the client has
//   decoded it, for a GStreamer client in this process (H.264 and HEVC) and for aiortc, the
//   device's H.264 implementation, in a child process. Both clocks are CLOCK_MONOTONIC. The
//   GStreamer client converts only the newest decoded picture to RGB, as a screen shows only
//   the newest: a conversion slower than the stream costs pictures, not freshness.
// The screen shows a 16-bit counter as black and white blocks along its top edge, redrawn
// every 8 ms on a fixed schedule, so every grab finds a new picture (the stream could
// send 60 frames a second) and each decoded frame tells which picture it is. The first two
// seconds of each run (encoder warm-up, ICE) are left out.
// Frame rate: the captured and sent frames per second the host's statistics report over the
// measured seconds (run 20 seconds for the steady-rate figure: rtc_latency_bench 20 1), and how
// often the screen really changed meanwhile (a starved X server changes it less often).
// - paint to display on a libwebrtc device: headless Chromium receives H.264, and every frame it
//   presents is reported with the time its last packet was received and the time it is
//   expected on the display (requestVideoFrameCallback). The screen is painted in whole-screen
//   colours: "sparse", 40 changes each after a still period of 300 to 500 ms at 800x450 (typing
//   and clicking), and "continuous", a new colour every half frame interval for `seconds` at
//   1920x1080, streamed at 60 and at 30 fps. Beside the delays: the changes never seen on
//   Chromium's display, and Chromium's own freeze count, mean jitter-buffer delay and target
//   over the measured span. For the sparse changes also the capture wait: from the paint to the
//   grab of the frame that first showed it on Chromium's display (the grab whose frame left
//   last before that frame was received; the still refinement's repeats come 100 ms apart, so
//   none falls between that grab and the receipt).
// Needs an X server of at least 1920x1080 and a network namespace with lo up:
//
//   tests/env/with-env.sh --x --netns -- build/bench/rtc_latency_bench [seconds] [runs] [chromium]
//
// Each codec and client is measured `runs` times (3 unless given): a delay that builds up shows
// in one run as a p95 far above the others. With "chromium" only the GStreamer H.264 client and
// the Chromium rows are measured.
//
// Cost: the process's CPU time and minor page faults over the measured seconds, per frame sent
// (the host's own, allocator settings included, since the host runs in this process; with the
// GStreamer client the client's decoding is counted too, with aiortc the client is a child).
// Beside the aiortc H.264 row: ffmpeg's x11grab and libx264 with the host's settings
// (Constrained Baseline, the same rate and limit) on the same screen, its CPU and faults per
// encoded frame and our ratio to it (a run of ffmpeg less a short one, without its start).
//
// Targets: host side at most 12 ms at the median; no frame older than 100 ms at the client;
// 59.5 frames a second or more captured and sent. Chromium: paint to display at most 50 ms at
// the median and 80 ms at p95, no freezes.

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aiortc_peer.h"
#include "chromium_display.h"
#include "ffmpeg_grab.h"
#include "gst_receiver.h"
#include "offer_answer.h"
#include "screen_counter.h"
#include "hostcore/mono_clock.h"
#include "platform/linux/x_connection.h"
#include "rtc/rtc_session.h"

using namespace tavrin;
using test::quantile;
using namespace std::chrono_literals;

namespace {

// Green values of the 16 counter blocks of a decoded picture (the middle of each block).
std::vector<int> blockGreens(const test::GstReceiver::VideoFrame& f) {
  std::vector<int> g;
  for (int i = 0; i < 16; ++i) g.push_back(f.at((2 * i + 1) * f.width / 30, std::min(f.height - 1, f.width / 30))[1]);
  return g;
}

// The host's once-a-second statistics: when each sample came and what it counted.
struct RateSample {
  uint64_t atNs;
  int captured;
  double sent;
};

// The process's CPU seconds and minor page faults so far.
struct ProcessCost {
  double cpu = 0;
  long minorFaults = 0;
  static ProcessCost now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_minflt};
  }
};

struct Run {
  std::mutex m;
  std::vector<double> hostMs, glassMs;
  std::vector<RateSample> rates;
  std::atomic<uint64_t> measureFrom{0}, measureUntil{0};
  ProcessCost costFrom, costUntil;
};

constexpr int kHostKbps = 20000;

// Captured and sent frames per second over the samples that fall into the measured seconds:
// their counts over the time from the sample before the first of them to the last.
std::pair<double, double> frameRates(const std::vector<RateSample>& rates, uint64_t from, uint64_t until) {
  double captured = 0, sent = 0;
  uint64_t start = 0, end = 0;
  for (size_t i = 1; i < rates.size(); ++i) {
    if (rates[i - 1].atNs < from || rates[i].atNs > until) continue;
    if (start == 0) start = rates[i - 1].atNs;
    captured += rates[i].captured;
    sent += rates[i].sent;
    end = rates[i].atNs;
  }
  if (end <= start) return {0, 0};
  const double seconds = double(end - start) / 1e9;
  return {captured / seconds, sent / seconds};
}

// ffmpeg with the host's H.264 settings on the screen as it is now, for `seconds` at 60 fps: CPU
// milliseconds and minor faults per encoded frame.
std::optional<std::pair<double, double>> ffmpegPerFrame(int seconds) {
  const int frames = seconds * 60;
  const std::string rate = std::to_string(kHostKbps) + "k";
  const std::string buffer = std::to_string(kHostKbps / 8) + "k";  // an eighth of a second, as the host's
  const bench::FfmpegCost c = bench::ffmpegFramesCost(
      {VideoCodec::h264, 1920, 1080, kHostKbps, frames, 60, {"-profile:v", "baseline", "-maxrate", rate, "-bufsize", buffer}});
  if (!c.ok) return std::nullopt;
  return std::pair{c.cpu * 1000 / frames, double(c.minorFaults) / frames};
}

void report(const char* codec, const char* client, Run& r, std::pair<double, double> screen,
            std::optional<std::pair<double, double>> ffmpeg) {
  std::lock_guard l(r.m);
  const auto old = std::count_if(r.glassMs.begin(), r.glassMs.end(), [](double v) { return v > 100; });
  const auto [captured, sent] = frameRates(r.rates, r.measureFrom, r.measureUntil);
  std::printf("%-5s %-9s 1920x1080@60  host: %4zu frames median %6.2f ms p95 %6.2f ms | glass to glass: %4zu "
              "frames median %6.1f ms p95 %6.1f ms max %6.1f ms, %ld over 100 ms | %.1f fps captured, %.1f sent (screen: %.1f changes a second, %.1f %% of 1/60 s still)\n",
              codec, client, r.hostMs.size(), quantile(r.hostMs, 0.5), quantile(r.hostMs, 0.95), r.glassMs.size(),
              quantile(r.glassMs, 0.5), quantile(r.glassMs, 0.95), quantile(r.glassMs, 1.0), long(old), captured,
              sent, screen.first, 100 * screen.second);
  const double sentFrames = sent * double(r.measureUntil - r.measureFrom) / 1e9;
  if (sentFrames > 0) {
    const double cpuMs = (r.costUntil.cpu - r.costFrom.cpu) * 1000 / sentFrames;
    const double faults = double(r.costUntil.minorFaults - r.costFrom.minorFaults) / sentFrames;
    std::printf("      %-9s cost per sent frame: process CPU %5.1f ms, %6.1f minor faults%s", "",
                cpuMs, faults, client == std::string("aiortc") ? " (host alone)" : " (host and client)");
    if (ffmpeg)
      std::printf(" | ffmpeg x11grab+libx264 per encoded frame: CPU %5.1f ms, %6.1f minor faults | CPU ratio x%4.2f",
                  ffmpeg->first, ffmpeg->second, cpuMs / ffmpeg->first);
    std::printf("\n");
  }
  std::fflush(stdout);
}

bool run(const std::string& codec, bool aiortc, int seconds) {
  test::ScreenCounter counter;
  Run r;
  std::unique_ptr<test::GstReceiver> gstClient;
  std::unique_ptr<test::AiortcPeer> aioClient;
  if (aiortc) aioClient = std::make_unique<test::AiortcPeer>();
  else gstClient = std::make_unique<test::GstReceiver>(true);

  test::OfferAnswer signalling(
      [&](const std::string& offer, std::chrono::milliseconds timeout) {
        return gstClient ? gstClient->answer(offer) : aioClient->answer(offer, timeout);
      },
      [&](const std::string& mid, int index, const std::string& line) {
        if (gstClient) gstClient->addCandidate(index, line);
        else aioClient->addCandidate(mid, index, line);
      });
  auto host = RtcSession::create(codec, kHostKbps, 60);
  host->offerLoopback = true;
  host->setShowsCursor(false);
  signalling.attach(*host);
  host->onFirstPacket = [&](uint64_t captureNs, uint64_t sentNs) {
    if (r.measureFrom == 0 || captureNs < r.measureFrom) return;
    std::lock_guard l(r.m);
    r.hostMs.push_back(double(sentNs - captureNs) / 1e6);
  };
  host->onStats = [&](const RtcStatsSample& sample) {
    std::lock_guard l(r.m);
    r.rates.push_back({MonoClock::nowNs(), sample.capturedFps, sample.sentFps});
  };
  if (gstClient) {
    gstClient->onCandidate = [&](int mline, const std::string& c) { host->addRemoteCandidate("", mline, c); };
    gstClient->onVideoFrame = [&](const test::GstReceiver::VideoFrame& f) {
      const uint64_t now = MonoClock::nowNs();
      auto shown = counter.firstSeen(blockGreens(f));
      if (!shown || r.measureFrom == 0 || *shown < r.measureFrom) return;
      std::lock_guard l(r.m);
      r.glassMs.push_back(double(now - *shown) / 1e6);
    };
  }
  try {
    host->start(0, 1920, 1080);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: start failed: %s\n", codec.c_str(), e.what());
    return false;
  }
  if (signalling.connect(*host).empty()) std::fprintf(stderr, "%s: the client gave no answer\n", codec.c_str());
  std::atomic<bool> stop{false};
  std::thread painter([&] { counter.run(stop); });
  std::this_thread::sleep_for(2s);
  r.costFrom = ProcessCost::now();
  r.measureFrom = MonoClock::nowNs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  r.measureUntil = MonoClock::nowNs();
  r.costUntil = ProcessCost::now();
  if (aioClient) {
    // aiortc reports each decoded frame with its arrival time; collected after the run.
    aioClient->waitFor(0ms, [&](const nlohmann::json& msg) {
      if (!msg.contains("row") || msg.value("t", uint64_t(0)) < r.measureFrom) return false;
      auto shown = counter.firstSeen(msg["row"].get<std::vector<int>>());
      if (shown && *shown >= r.measureFrom) {
        std::lock_guard l(r.m);
        r.glassMs.push_back(double(msg["t"].get<uint64_t>() - *shown) / 1e6);
      }
      return false;
    });
  }
  host->close();
  // ffmpeg on the same changing screen, once the host has stopped.
  const bool besideFfmpeg = aiortc && codec == "H264" && bench::haveFfmpeg();
  const auto ffmpeg = besideFfmpeg ? ffmpegPerFrame(seconds) : std::nullopt;
  stop = true;
  painter.join();
  report(codec.c_str(), aiortc ? "aiortc" : "gstreamer", r, counter.paintRate(r.measureFrom, r.measureUntil), ffmpeg);
  std::lock_guard l(r.m);
  return !r.hostMs.empty() && !r.glassMs.empty();
}

// Paint to grab for sparse changes: each paint matched to the first presented frame of its
// colour, as in the paint-to-display figure, and that frame to the latest grab (capture time
// of a frame whose first packet left) at or before its receipt.
std::vector<double> captureWaitsMs(const std::vector<test::Paint>& paints, const std::vector<test::ShownFrame>& shown,
                                   std::vector<uint64_t> grabsNs) {
  std::sort(grabsNs.begin(), grabsNs.end());
  std::vector<double> waits;
  for (size_t i = 0; i < paints.size(); ++i) {
    const int want = test::paletteIndex(paints[i].rgb);
    const int64_t until = i + 1 < paints.size() ? paints[i + 1].atNs : INT64_MAX;
    auto it = std::find_if(shown.begin(), shown.end(), [&](const test::ShownFrame& f) {
      return f.displayNs >= paints[i].atNs && f.displayNs < until && test::paletteIndex(f.rgb) == want;
    });
    if (it == shown.end()) continue;
    const int64_t received = it->receivedNs > 0 ? it->receivedNs : it->displayNs;
    auto grab = std::upper_bound(grabsNs.begin(), grabsNs.end(), uint64_t(std::max<int64_t>(0, received)));
    if (grab == grabsNs.begin()) continue;
    --grab;
    // A grab due a moment before the paint landed, that still caught it, waited for nothing.
    waits.push_back(std::max(0.0, double(int64_t(*grab) - paints[i].atNs) / 1e6));
  }
  return waits;
}

// Paint to display in headless Chromium for one pattern.
bool runChromium(bool sparse, int width, int height, int fps, int seconds) {
  test::ChromiumDisplay chromium;
  auto host = RtcSession::create("H264", sparse ? 8000 : 20000, fps);
  host->offerLoopback = true;
  host->setShowsCursor(false);
  std::mutex grabsLock;
  std::vector<uint64_t> grabsNs;
  host->onFirstPacket = [&](uint64_t captureNs, uint64_t) {
    std::lock_guard l(grabsLock);
    grabsNs.push_back(captureNs);
  };
  chromium.attach(host);
  try {
    host->start(0, width, height);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chromium: start failed: %s\n", e.what());
    return false;
  }
  if (!chromium.connect(120s) || !chromium.waitForVideo(1, 120s)) {
    std::fprintf(stderr, "chromium: no video: %s\n", chromium.failure().c_str());
    return false;
  }
  std::this_thread::sleep_for(2s);
  chromium.watchFrames();
  const nlohmann::json before = chromium.probe(120s);
  const auto paints = sparse ? test::paintSparse(40, 7)
                             : test::paintContinuous(std::chrono::microseconds(500'000 / fps), seconds);
  const nlohmann::json after = chromium.probe(120s);
  const auto shown = chromium.shown();
  host->close();
  const test::ChangeLatency latency = sparse ? test::matchSparse(paints, shown) : test::matchContinuous(paints, shown);
  const test::ReceiverFigures figures = test::receiverFigures(before, after);
  std::string captureWait;
  if (sparse) {
    std::lock_guard l(grabsLock);
    captureWait = "paint->grab " + test::describe(captureWaitsMs(paints, shown, grabsNs)) + " | ";
  }
  // Continuous paints come twice a frame interval: about half of them are never captured.
  std::printf("H264  chromium  %4dx%-4d@%-2d %-10s %spaint->received %s | paint->displayed %s | %zu of %zu paints "
              "shown | freezes %.0f, jitter buffer %.1f ms (target %.1f), %.0f fps\n",
              width, height, fps, sparse ? "sparse" : "continuous", captureWait.c_str(),
              test::describe(latency.receivedMs).c_str(), test::describe(latency.displayedMs).c_str(),
              latency.displayedMs.size(), latency.changes, figures.freezes, figures.jitterBufferMs,
              figures.targetDelayMs, figures.fps);
  std::fflush(stdout);
  return !latency.displayedMs.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!XConnection::open()) {
    std::fprintf(stderr, "no X server: run under tests/env/with-env.sh --x --netns\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool chromiumOnly = argc > 3 && std::string(argv[3]) == "chromium";
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("run %d of %d, load average %.1f\n", i + 1, runs, load[0]);
    ok = run("H264", false, seconds) && ok;
    if (!chromiumOnly) {
      ok = run("H265", false, seconds) && ok;
      ok = run("H264", true, seconds) && ok;
    }
    ok = runChromium(true, 800, 450, 30, seconds) && ok;
    ok = runChromium(false, 1920, 1080, 60, seconds) && ok;
    ok = runChromium(false, 1920, 1080, 30, seconds) && ok;
  }
  return ok ? 0 : 1;
}
