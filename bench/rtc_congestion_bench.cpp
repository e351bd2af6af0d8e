// What the stream settles to behind a slow link: 1080p at a 20,000 kbit/s maximum through an
// htb limit of 2, 5 and 10 Mbit/s (the congestion test's harness, moving noise on the screen),
// one fresh stream per limit. For each limit it prints the rate the stream converged to (median
// of the sent rate per second), the frame delay p50/p95 (arrival minus RTP time, relative to
// the run's least), the frames per second the receiver got, and the picture size the
// degradation preference chose at the end. Needs an X server of 1920x1080 and a private network
// namespace:
//
//   tests/env/with-env.sh --x --netns -- build/bench/rtc_congestion_bench [chromium|aiortc]
//       [framerate|resolution|balanced] [settle seconds] [measured seconds]
//
// Defaults: chromium (transport-wide feedback), maintain frame rate (the preference that picks
// the resolution), 15 s to settle, 20 s measured.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "congestion_harness.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

struct Settings {
  Receiver receiver = Receiver::chromium;
  RtcSession::Degradation degradation = RtcSession::Degradation::maintainFramerate;
  int settleSec = 15;
  int measureSec = 20;
};

bool parse(int argc, char** argv, Settings& s) {
  if (argc > 1) {
    if (!std::strcmp(argv[1], "aiortc")) s.receiver = Receiver::aiortc;
    else if (std::strcmp(argv[1], "chromium")) return false;
  }
  if (argc > 2) {
    if (!std::strcmp(argv[2], "resolution")) s.degradation = RtcSession::Degradation::maintainResolution;
    else if (!std::strcmp(argv[2], "balanced")) s.degradation = RtcSession::Degradation::balanced;
    else if (std::strcmp(argv[2], "framerate")) return false;
  }
  if (argc > 3) s.settleSec = std::atoi(argv[3]);
  if (argc > 4) s.measureSec = std::atoi(argv[4]);
  return s.settleSec > 0 && s.measureSec > 0;
}

bool measure(const Settings& settings, int limitKbps) {
  ShapedStream s({.receiver = settings.receiver, .degradation = settings.degradation});
  if (!s.start() || !s.link().limitKbps(limitKbps)) {
    std::fprintf(stderr, "%d kbit/s: %s%s\n", limitKbps, s.failure().c_str(), s.link().error().c_str());
    return false;
  }
  const auto from = Clock::now() + std::chrono::seconds(settings.settleSec);
  const auto to = from + std::chrono::seconds(settings.measureSec);
  if (!s.runUntil(to)) {
    std::fprintf(stderr, "%d kbit/s: the stream stopped reporting\n", limitKbps);
    return false;
  }
  const auto samples = s.samples(from, to);
  std::vector<double> kbps;
  for (const auto& x : samples) kbps.push_back(x.stats.kbps);
  const auto delays = s.delaysMs(from, to);
  const auto& last = samples.back().stats;
  std::printf("%6d kbit/s  %8.0f kbit/s  %7.0f ms  %7.0f ms  %6.1f  %4dx%d\n", limitKbps, quantile(kbps, 0.5),
              quantile(delays, 0.5), quantile(delays, 0.95), double(delays.size()) / settings.measureSec, last.width,
              last.height);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fprintf(stderr, "usage: %s [chromium|aiortc] [framerate|resolution|balanced] [settle s] [measured s]\n",
                 argv[0]);
    return 2;
  }
  NoisePainter painter;
  if (!painter.running()) {
    std::fprintf(stderr, "no X server (run under tests/env/with-env.sh --x --netns)\n");
    return 1;
  }
  std::printf("1920x1080 at 30 fps, max 20000 kbit/s, receiver %s\n", receiverName(settings.receiver));
  std::printf("%13s  %15s  %10s  %10s  %6s  %s\n", "limit", "converged", "delay p50", "delay p95", "fps", "picture");
  bool ok = true;
  for (int limit : {2000, 5000, 10000}) ok = measure(settings, limit) && ok;
  return ok ? 0 : 1;
}
