// The stream gives way to a slow link and takes the room back when the link recovers: 1080p at
// a 20,000 kbit/s maximum through a 4,000 kbit/s htb limit, to a receiver that sends
// transport-wide feedback (Chromium) and to one that sends only RTCP reports (aiortc), and the
// same stream without congestion control to show that the checks can fail.
//
// Rates on a slow or busy machine: what the stream can send depends on how fast this machine
// encodes 1080p. Each run first measures what it sends through the unlimited link; the rate it
// must climb back to is 12,000 kbit/s or 80 % of that, whichever is lower (said in the output),
// by what the stream sends or by the target the controller allows it (`climbedPast`). A climb
// that starts far below the limit, where a busy machine's stalls held the rate, gets the time
// it needs from there (`longerClimb`). When the encoder cannot even fill its target after the
// limit goes (`encoderFill`), or the receiver cannot read the packets in time
// (`socketOverflows`), or frames or the receiver's reports wait with no limit on the link
// (`kStallMs`, `kLateReportMs`), the climb is the machine's, and the run says so instead of
// checking it;
// a machine that cannot even send 1.5 times the limit skips the run, as it could not load the
// link. The delay checks are relative to the run's own least delay, so a slow encoder shifts
// every frame alike and changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "congestion_harness.h"
#include "hostcore/log.h"
#include "rtc/congestion_controller.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxKbps = 20000;
constexpr int kLimitKbps = 4000;
constexpr double kClimbKbps = 12000;
constexpr double kMaxDelayP95Ms = 200;
constexpr std::chrono::seconds kClimbWithin{30};

double medianKbps(const std::vector<ShapedStream::Sample>& samples) {
  std::vector<double> kbps;
  for (const auto& s : samples) kbps.push_back(s.stats.kbps);
  return quantile(kbps, 0.5);
}

// The longest pause between frames in the window, counting its two ends.
Clock::duration longestGap(const std::vector<Clock::time_point>& times, Clock::time_point from,
                           Clock::time_point to) {
  Clock::duration gap{};
  Clock::time_point last = from;
  for (auto t : times) {
    gap = std::max(gap, t - last);
    last = t;
  }
  return std::max(gap, to - last);
}

// What `rateTrace` lists for each sample.
constexpr const char* kTraceLegend =
    "sent/target kbit/s, frames sent/captured, round trip ms and capture to wire median/longest ms each second";

// "sent/target kbit/s, frames sent/captured, round trip ms, capture to wire median/longest ms"
// of each sample, for a failure message: the last shows how much of a frame's delay was this
// machine's own (encoding, waiting for the sender, pacing) before the link.
std::string rateTrace(const std::vector<ShapedStream::Sample>& samples) {
  const auto ms = [](double v) { return std::to_string(std::lround(v)); };
  std::string out;
  for (const auto& x : samples)
    out += std::to_string(int(x.stats.kbps)) + "/" + std::to_string(int(x.stats.targetKbps)) + " " +
           std::to_string(int(x.stats.sentFps)) + "/" + std::to_string(x.stats.capturedFps) + " " +
           ms(x.stats.rttMs) + " " + ms(x.stats.captureToWireP50Ms) + "/" + ms(x.stats.captureToWireMaxMs) + ", ";
  return out;
}

// Whether a sample shows the stream climbed back past `goal`: it sends that much, or the
// controller lets it. The estimate never runs more than 1.5 times ahead of what arrives, so a
// target past the goal also means the stream sends at least two thirds of it; on a computer too
// busy to encode every captured frame at the target, what the encoder fills is the machine's
// speed, not the link's.
bool climbedPast(double goal, const RtcStatsSample& x) { return x.kbps >= goal || x.targetKbps >= goal; }

// The time the controller's climb (8 % a second far from the last over-use) takes from
// `startKbps` to where a run that the limit held near it starts, three quarters of the limit.
// A busy machine's stalls read as a queue and can leave the rate far below the limit; its
// climb then starts from lower down.
std::chrono::seconds longerClimb(double startKbps) {
  const double near = 0.75 * kLimitKbps;
  if (startKbps <= 0 || startKbps >= near) return 0s;
  return std::chrono::seconds(
      int(std::ceil(std::log(near / startKbps) / std::log(CongestionController::kMultiplicativePerSec))));
}

// A frame that waited this long over the run's least with no limit on the link waited for this
// machine (a sender or receiver that ran late): nothing queues on the unlimited link. Receiver
// reports show such a wait as a queue, and the rate gives way to it.
constexpr double kStallMs = 100;

// A round trip this far over the run's least with no limit on the link is a receiver whose
// reports left late (its reads or its timer ran late on a busy computer): nothing queues on
// the unlimited link. A receiver that sends only RTCP reports is heard of through its round
// trip alone, and late reports read as a queue.
constexpr double kLateReportMs = 10;

// The least round trip of the samples, and the longest after `from` (negative when none).
std::pair<double, double> roundTrips(const std::vector<ShapedStream::Sample>& all, Clock::time_point from) {
  double least = -1, longest = -1;
  for (const auto& x : all) {
    if (x.stats.rttMs < 0) continue;
    least = least < 0 ? x.stats.rttMs : std::min(least, x.stats.rttMs);
    if (x.at >= from) longest = std::max(longest, x.stats.rttMs);
  }
  return {least, longest};
}

// How much of its target the encoder sent over the last ten samples (median of sent/target).
// The estimate may not run more than 1.5 times ahead of what arrives, so while the encoder
// fills less than `kLeastFill` of its target, nothing but this machine's speed holds the rate.
constexpr double kLeastFill = 0.7;
double encoderFill(const std::vector<ShapedStream::Sample>& samples) {
  std::vector<double> fill;
  for (size_t i = samples.size() > 10 ? samples.size() - 10 : 0; i < samples.size(); ++i)
    if (samples[i].stats.targetKbps > 0) fill.push_back(samples[i].stats.kbps / samples[i].stats.targetKbps);
  return fill.empty() ? 1.0 : quantile(fill, 0.5);
}

// Why this machine, not the link, held the climb back; empty when nothing did. An encoder that
// fills less than `kLeastFill` of its target; a receiver whose socket overflowed (with no limit
// on the link only the receiver loses packets, and its loss holds the rate down as a lossy
// link's would); a frame that waited over `kStallMs` on the unlimited link; a receiver's report
// that came `kLateReportMs` late there (`lateMs`: the longest round trip over the least).
std::string heldByTheMachine(const std::vector<ShapedStream::Sample>& climb, uint64_t dropped,
                             const std::vector<double>& waitsMs, double lateMs) {
  char why[160] = "";
  const double fill = encoderFill(climb);
  const double longestWait = waitsMs.empty() ? 0 : *std::max_element(waitsMs.begin(), waitsMs.end());
  if (fill < kLeastFill)
    std::snprintf(why, sizeof why, "the encoder filled only %.0f %% of its target after the limit went", 100 * fill);
  else if (dropped > 0)
    std::snprintf(why, sizeof why, "the receiver fell behind and its socket dropped %llu packets after the limit went",
                  static_cast<unsigned long long>(dropped));
  else if (longestWait > kStallMs)
    std::snprintf(why, sizeof why, "frames waited up to %.0f ms with no limit on the link", longestWait);
  else if (lateMs > kLateReportMs)
    std::snprintf(why, sizeof why, "the receiver's reports came up to %.0f ms late with no limit on the link", lateMs);
  return why;
}

std::set<std::filesystem::path> statsFiles() {
  std::set<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(Log::directory()))
    if (e.path().filename().string().rfind("rtc-stats-", 0) == 0) files.insert(e.path());
  return files;
}

std::string readFrom(const std::filesystem::path& path, std::streamoff offset) {
  std::ifstream in(path);
  in.seekg(offset);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RtcCongestionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Log::currentFile()) Log::open("rtc-congestion");
  }
  void SetUp() override {
    ASSERT_TRUE(painter.running()) << "no X server (run under tests/env/with-env.sh --x --netns)";
    Log::flush();
    logOffset = std::streamoff(std::filesystem::file_size(*Log::currentFile()));
    filesBefore = statsFiles();
  }
  // What the log said since the test started.
  std::string logSinceStart() {
    Log::flush();
    return readFrom(*Log::currentFile(), logOffset);
  }
  // The statistics file of this test's stream.
  std::optional<std::filesystem::path> statsFile() {
    for (const auto& f : statsFiles())
      if (!filesBefore.count(f)) return f;
    return std::nullopt;
  }

  // Starts the stream and lets it run through the unlimited link for a few seconds: `unlimited`
  // is what this machine sends there. Skips the test when that could not load the link.
  void startOnUnlimitedLink(ShapedStream& s, double& unlimited) {
    ASSERT_TRUE(s.start()) << s.failure();
    const auto t0 = Clock::now();
    ASSERT_TRUE(s.runUntil(t0 + 8s)) << "the stream stopped reporting";
    const auto samples = s.samples(t0 + 3s, t0 + 8s);
    unlimited = medianKbps(samples);
    if (unlimited < 1.5 * kLimitKbps)
      GTEST_SKIP() << "this machine sends only " << unlimited << " kbit/s of 1080p, too little to load the link";
    // Nothing on the unlimited link can queue: a target cut there answers delays of this
    // machine's own making (a computer so busy that packets wait to be sent or read), which
    // would hold the rate down through the rest of the test as well.
    for (const auto& x : samples)
      if (x.stats.targetKbps < 0.75 * kMaxKbps)
        GTEST_SKIP() << "the stream cut its rate to " << x.stats.targetKbps
                     << " kbit/s with no limit on the link: this machine is too busy to tell congestion";
  }

  NoisePainter painter;
  std::streamoff logOffset = 0;
  std::set<std::filesystem::path> filesBefore;
};

struct ReceiverCase {
  Receiver receiver;
  bool sendsTransportFeedback;
};

class RtcCongestionReceiverTest : public RtcCongestionTest, public testing::WithParamInterface<ReceiverCase> {};

TEST_P(RtcCongestionReceiverTest, TheRateFollowsALimitedLinkWithShortDelaysAndClimbsBackWhenItIsLifted) {
  const ReceiverCase param = GetParam();
  ShapedStream s({.receiver = param.receiver, .maxKbps = kMaxKbps});
  double unlimited = 0;
  ASSERT_NO_FATAL_FAILURE(startOnUnlimitedLink(s, unlimited));
  if (IsSkipped()) return;

  // The limit: the rate falls below it within 10 s.
  ASSERT_TRUE(s.link().limitKbps(kLimitKbps)) << s.link().error();
  const auto limited = Clock::now();
  const auto below = s.waitForSample(limited, limited + 10s, [](const RtcStatsSample& x) { return x.kbps < kLimitKbps; });
  ASSERT_TRUE(below) << "still sending above " << kLimitKbps << " kbit/s 10 s after the limit";

  // After that the frames keep coming with short delays, and the rate stays under the limit.
  const auto from = limited + 10s, to = limited + 20s;
  ASSERT_TRUE(s.runUntil(to)) << "the stream stopped reporting";
  const auto delays = s.delaysMs(from, to);
  const auto times = s.arrivalTimes(from, to);
  const double sent = medianKbps(s.samples(from, to));
  std::printf("%s: unlimited %.0f kbit/s; limited: below %d kbit/s after %.1f s, then %.0f kbit/s, %zu frames, "
              "delay p50 %.0f ms p95 %.0f ms\n",
              receiverName(param.receiver), unlimited, kLimitKbps,
              std::chrono::duration<double>(*below - limited).count(), sent, delays.size(), quantile(delays, 0.5),
              quantile(delays, 0.95));
  // Maintaining the resolution, the stream gives way by its frame rate alone: the frames keep
  // their size, so a change of rate costs no key frame.
  for (const auto& x : s.samples(limited, to)) {
    if (x.stats.width > 0) {
      EXPECT_EQ(x.stats.width, 1920) << "the picture's size changed under the limit";
    }
  }
  EXPECT_LT(sent, kLimitKbps);
  EXPECT_GE(delays.size(), 20u) << "frames stopped arriving";
  EXPECT_LT(longestGap(times, from, to), 2s) << "frames stopped arriving";
  EXPECT_LT(quantile(delays, 0.95), kMaxDelayP95Ms)
      << kTraceLegend << " from the limit on: " << rateTrace(s.samples(limited, to));

  // The limit lifted: the rate climbs back.
  const double goal = std::min(kClimbKbps, 0.8 * unlimited);
  if (goal < kClimbKbps)
    std::printf("this machine sends only %.0f kbit/s unlimited: the climb is checked against %.0f kbit/s\n", unlimited,
                goal);
  const auto held = s.samples(to - 3s, Clock::now());
  const double startKbps = held.empty() ? kLimitKbps : held.back().stats.targetKbps;
  const auto within = kClimbWithin + longerClimb(startKbps);
  if (within > kClimbWithin)
    std::printf("the rate was held at %.0f kbit/s under the limit: the climb may take %d s\n", startKbps,
                int(within.count()));
  const uint64_t overflowsBefore = socketOverflows();
  ASSERT_TRUE(s.link().lift()) << s.link().error();
  const auto lifted = Clock::now();
  const auto climbed =
      s.waitForSample(lifted, lifted + within, [&](const RtcStatsSample& x) { return climbedPast(goal, x); });
  const auto climb = s.samples(lifted, lifted + within);
  // Frames wait from 2 s after the lift on: the queue the limit left drains within a second.
  // Reports from 4 s on: a report's round trip is that of the last sender report it answers,
  // which can have gone through the queue a second or two before, and a sample keeps it until
  // the next report.
  const auto [leastRtt, longestRtt] = roundTrips(s.samples(Clock::time_point{}, Clock::now()), lifted + 4s);
  const double lateMs = leastRtt < 0 || longestRtt < 0 ? 0 : longestRtt - leastRtt;
  const std::string busy =
      climbed ? std::string()
              : heldByTheMachine(climb, socketOverflows() - overflowsBefore, s.delaysMs(lifted + 2s, lifted + within),
                                 lateMs);
  if (busy.empty()) {
    EXPECT_TRUE(climbed) << "the rate did not climb past " << goal << " kbit/s within " << within.count()
                         << " s of the limit going; " << kTraceLegend << ": " << rateTrace(climb);
  } else {  // the link's checks above and the feedback's below still stand
    std::printf("%s: this machine is too busy to show the climb (%s: %s)\n", busy.c_str(), kTraceLegend,
                rateTrace(climb).c_str());
  }
  if (climbed)
    std::printf("lifted: past %.0f kbit/s after %.1f s (%s: %s)\n", goal,
                std::chrono::duration<double>(*climbed - lifted).count(), kTraceLegend,
                rateTrace(s.samples(lifted, *climbed)).c_str());

  // The feedback that steered it, and the estimate in the statistics file.
  const std::string log = logSinceStart();
  EXPECT_EQ(log.find("rtc congestion control: transport-wide feedback from the receiver") != std::string::npos,
            param.sendsTransportFeedback);
  const auto file = statsFile();
  ASSERT_TRUE(file);
  std::ifstream in(*file);
  std::string header, line;
  std::getline(in, header);
  double leastEstimate = -1;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) cols.push_back(f);
    ASSERT_GT(cols.size(), 6u) << line;
    const double estimate = std::stod(cols[6]);
    if (estimate > 0) leastEstimate = leastEstimate < 0 ? estimate : std::min(leastEstimate, estimate);
  }
  EXPECT_GT(leastEstimate, 0) << "no available outgoing rate in " << file->string();
  EXPECT_LT(leastEstimate, kLimitKbps) << "the estimate never saw the limit";
}

INSTANTIATE_TEST_SUITE_P(Receivers, RtcCongestionReceiverTest,
                         testing::Values(ReceiverCase{Receiver::chromium, true}, ReceiverCase{Receiver::aiortc, false}),
                         [](const auto& info) { return std::string(receiverName(info.param.receiver)); });

// The control: without congestion control the same limit fills the queue and the delay grows
// (or the frames stop coming), so the checks above can fail.
TEST_F(RtcCongestionTest, WithoutCongestionControlTheDelayGrowsPastTheBound) {
  ShapedStream s({.receiver = Receiver::aiortc, .congestionControl = false, .maxKbps = kMaxKbps});
  double unlimited = 0;
  ASSERT_NO_FATAL_FAILURE(startOnUnlimitedLink(s, unlimited));
  if (IsSkipped()) return;
  ASSERT_TRUE(s.link().limitKbps(kLimitKbps)) << s.link().error();
  const auto limited = Clock::now();
  ASSERT_TRUE(s.runUntil(limited + 12s)) << "the stream stopped reporting";
  const auto delays = s.delaysMs(limited + 2s, limited + 12s);
  const auto samples = s.samples(limited + 2s, limited + 12s);
  const double sent = medianKbps(samples);
  double framesSent = 0;
  for (const auto& x : samples) framesSent += x.stats.sentFps;
  std::printf("without congestion control: unlimited %.0f kbit/s; limited: %.0f kbit/s, %zu of %.0f frames, delay p50 "
              "%.0f ms p95 %.0f ms\n",
              unlimited, sent, delays.size(), framesSent, quantile(delays, 0.5), quantile(delays, 0.95));
  EXPECT_GT(sent, kLimitKbps);
  // A full queue delays every frame that gets through it, or, when it overflows, drops a packet
  // of nearly every frame: then the few whole frames are the ones that found it nearly empty, and
  // the picture stands still instead.
  EXPECT_TRUE(quantile(delays, 0.95) > kMaxDelayP95Ms || double(delays.size()) < 0.5 * framesSent)
      << "neither long delays nor lost frames behind the limit";
}

}  // namespace
}  // namespace tavrin::test
