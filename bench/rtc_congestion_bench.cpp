// What the stream settles to behind a slow link: 1080p at a 20,000 kbit/s maximum through an
// htb limit of 2, 4 and 10 Mbit/s (the congestion test's harness, moving noise on the screen and
// a counter along its top edge), one fresh stream per limit. For each limit it prints the rate
// the stream converged to (median of the sent rate per second), the frame delay p50/p95
// (arrival minus RTP time, relative to the run's least), the frames per second the receiver
// got, and the picture size the degradation preference chose at the end. With aiortc, which
// reports every decoded frame, also painted -> decoded p50/p95 over the measured seconds (the
// counter's picture on the X server to the same picture decoded; target: p95 under 200 ms) and
// the receiver's share of it (the frame's last packet arriving -> decoded). Then the limit is
// lifted and it prints how many seconds the controller's target and the sent rate took to climb
// above 12,000 kbit/s (at most 30; "no" when they did not). Each statistics second goes to stderr as a timeline ("tl" lines). Needs an X
// server of 1920x1080 and a private network namespace:
//
//   tests/env/with-env.sh --x --netns -- build/bench/rtc_congestion_bench [chromium|aiortc]
//       [framerate|resolution|balanced] [settle seconds] [measured seconds]
//
// Defaults: chromium (transport-wide feedback), maintain frame rate (the preference that picks
// the resolution), 15 s to settle, 20 s measured.

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "congestion_harness.h"
#include "hostcore/mono_clock.h"
#include "screen_counter.h"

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

constexpr double kRecoveredKbps = 12000;
constexpr auto kRecoveryWindow = std::chrono::seconds(30);

// Each decoded frame: when it was decoded (MonoClock), painted -> decoded and its last packet's
// arrival -> decoded.
struct Decoded {
  uint64_t atNs;
  double paintedMs;
  std::optional<double> receiverMs;
};

struct DecodedLog {
  std::mutex m;
  std::vector<Decoded> frames;
  std::vector<double> paintedMs(uint64_t from, uint64_t to) {
    std::lock_guard l(m);
    std::vector<double> out;
    for (const auto& d : frames)
      if (d.atNs >= from && d.atNs <= to) out.push_back(d.paintedMs);
    return out;
  }
  std::vector<double> receiverMs(uint64_t from, uint64_t to) {
    std::lock_guard l(m);
    std::vector<double> out;
    for (const auto& d : frames)
      if (d.atNs >= from && d.atNs <= to && d.receiverMs) out.push_back(*d.receiverMs);
    return out;
  }
};

uint64_t monoAt(Clock::time_point t) {
  return uint64_t(int64_t(MonoClock::nowNs()) + std::chrono::duration_cast<std::chrono::nanoseconds>(t - Clock::now()).count());
}

// One line per statistics second, from the limit on: the host's side and what was decoded.
void printTimeline(ShapedStream& s, DecodedLog& decoded, Clock::time_point from, Clock::time_point to, int limitKbps) {
  const auto samples = s.samples(from, to);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& x = samples[i].stats;
    const uint64_t end = monoAt(samples[i].at), begin = end - 1'000'000'000;
    const auto painted = decoded.paintedMs(begin, end);
    std::fprintf(stderr,
                 "tl %5d %5.0f s  sent %6.0f kbit/s  target %6.0f  %4dx%-4d  captured %3d fps  sent %3.0f fps  "
                 "capture->wire p50 %6.1f max %6.1f ms  decoded %3zu  painted->decoded max %7.0f ms\n",
                 limitKbps, std::chrono::duration<double>(samples[i].at - from).count(), x.kbps, x.targetKbps,
                 x.width, x.height, x.capturedFps, x.sentFps, x.captureToWireP50Ms, x.captureToWireMaxMs,
                 painted.size(), painted.empty() ? -1.0 : quantile(painted, 1.0));
  }
}

bool measure(const Settings& settings, int limitKbps) {
  ScreenCounter counter;
  std::atomic<bool> stop{false};
  std::thread painter([&] { counter.run(stop); });
  struct StopPainter {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopPainter() {
      stop = true;
      thread.join();
    }
  } stopPainter{stop, painter};
  DecodedLog decoded;
  ShapedStream s({.receiver = settings.receiver, .degradation = settings.degradation});
  s.onDecoded([&](const nlohmann::json& msg) {
    if (!msg.contains("row") || !msg.contains("t")) return;
    const auto shown = counter.firstSeen(msg["row"].get<std::vector<int>>());
    const auto t = msg["t"].get<uint64_t>();
    if (!shown || t < *shown) return;
    std::optional<double> receiverMs;
    if (msg.contains("rtp") && msg["rtp"].is_number())
      if (auto arrived = s.arrivalNs(msg["rtp"].get<uint32_t>()); arrived && t >= *arrived)
        receiverMs = double(t - *arrived) / 1e6;
    std::lock_guard l(decoded.m);
    decoded.frames.push_back({t, double(t - *shown) / 1e6, receiverMs});
  });
  if (!s.start() || !s.link().limitKbps(limitKbps)) {
    std::fprintf(stderr, "%d kbit/s: %s%s\n", limitKbps, s.failure().c_str(), s.link().error().c_str());
    return false;
  }
  const auto limited = Clock::now();
  const auto from = limited + std::chrono::seconds(settings.settleSec);
  const auto to = from + std::chrono::seconds(settings.measureSec);
  if (!s.runUntil(to)) {
    std::fprintf(stderr, "%d kbit/s: the stream stopped reporting\n", limitKbps);
    return false;
  }
  const auto samples = s.samples(from, to);
  std::vector<double> kbps;
  for (const auto& x : samples) kbps.push_back(x.stats.kbps);
  const auto delays = s.delaysMs(from, to);
  const auto painted = decoded.paintedMs(monoAt(from), monoAt(to));
  const auto receiver = decoded.receiverMs(monoAt(from), monoAt(to));
  const auto& last = samples.back().stats;
  // The limit lifted: how long until the stream sends more than kRecoveredKbps.
  if (!s.link().lift()) {
    std::fprintf(stderr, "%d kbit/s: %s\n", limitKbps, s.link().error().c_str());
    return false;
  }
  const auto lifted = Clock::now();
  const auto recovered =
      s.waitForSample(lifted, lifted + kRecoveryWindow, [](const RtcStatsSample& x) { return x.kbps > kRecoveredKbps; });
  const auto end = recovered ? *recovered : lifted + kRecoveryWindow;
  s.runUntil(end);
  printTimeline(s, decoded, limited, end, limitKbps);
  // The controller's target and what the stream sent: a busy machine's encoder may not fill
  // the target the controller allows.
  auto firstAbove = [&](auto&& value) {
    std::string out = "no";
    for (const auto& x : s.samples(lifted, end))
      if (value(x.stats) > kRecoveredKbps) {
        out = std::to_string(int(std::lround(std::chrono::duration<double>(x.at - lifted).count()))) + " s";
        break;
      }
    return out;
  };
  const std::string recovery = "target " + firstAbove([](const RtcStatsSample& x) { return x.targetKbps; }) +
                               ", sent " + firstAbove([](const RtcStatsSample& x) { return x.kbps; });
  std::printf("%6d kbit/s  %8.0f kbit/s  %7.0f ms  %7.0f ms  %6.1f  %4dx%-4d  %7.0f ms  %7.0f ms  %7.0f ms  %7.0f ms  %s\n",
              limitKbps, quantile(kbps, 0.5), quantile(delays, 0.5), quantile(delays, 0.95),
              double(delays.size()) / settings.measureSec, last.width, last.height,
              painted.empty() ? -1.0 : quantile(painted, 0.5), painted.empty() ? -1.0 : quantile(painted, 0.95),
              receiver.empty() ? -1.0 : quantile(receiver, 0.5), receiver.empty() ? -1.0 : quantile(receiver, 0.95),
              recovery.c_str());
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
  std::printf("%13s  %15s  %10s  %10s  %6s  %-9s  %10s  %10s  %10s  %10s  %s\n", "limit", "converged", "delay p50",
              "delay p95", "fps", "picture", "painted50", "painted95", "receiver50", "receiver95", "above 12 Mbit/s");
  std::printf("%13s  %15s  %10s  %10s  %6s  %-9s  %10s  %10s  %10s  %10s  %s\n", "", "", "", "", "", "",
              "->decoded", "->decoded", "", "", "after lift");
  bool ok = true;
  for (int limit : {2000, 4000, 10000}) ok = measure(settings, limit) && ok;
  return ok ? 0 : 1;
}
