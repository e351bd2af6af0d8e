#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtc/congestion_controller.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
constexpr double kMaxKbps = 20000;

// A bottleneck link with a drop-tail queue, stepped in 5 ms slices: what enters beyond the
// capacity waits in the queue (its delay is the queue's size over the capacity), and what
// would wait longer than `bufferMs` is dropped.
struct Link {
  double capacityKbps;
  double bufferMs = 500;
  double queueKbit = 0;
  // Totals since the last report.
  double sentKbit = 0, arrivedKbit = 0, lostKbit = 0;
  double everLostKbit = 0;

  double queueMs() const { return queueKbit / capacityKbps * 1000; }
  void step(double sendKbps, double sec) {
    double in = sendKbps * sec;
    sentKbit += in;
    queueKbit += in;
    double out = std::min(queueKbit, capacityKbps * sec);
    queueKbit -= out;
    arrivedKbit += out;
    double room = capacityKbps * bufferMs / 1000;
    if (queueKbit > room) {
      lostKbit += queueKbit - room;
      everLostKbit += queueKbit - room;
      queueKbit = room;
    }
  }
  void resetTotals() { sentKbit = arrivedKbit = lostKbit = 0; }
};

enum class Feedback { transportWide, receiverReports };

std::string feedbackName(const testing::TestParamInfo<Feedback>& info) {
  return info.param == Feedback::transportWide ? "TransportWide" : "ReceiverReports";
}

// The stream as the network sees it: the encoder sends the controller's target into the link
// (or follows it with a lag of `encoderLagSec`, as a rate control that takes a second or so to
// settle on a new rate); the receiver answers with transport-wide feedback every 100 ms or a
// receiver report every second, or after each of `reportGapsSec` in turn (a receiver that
// sends its reports at random times). The clock is simulated; nothing sleeps.
class StreamSim {
 public:
  StreamSim(Feedback kind, double linkKbps, std::vector<double> reportGapsSec = {}, double encoderLagSec = 0)
      : kind_(kind), link_{linkKbps}, gaps_(std::move(reportGapsSec)), lagSec_(encoderLagSec) {}

  CongestionController cc{{300, kMaxKbps}};
  // What the encoder sends of the rate it follows: under 1 when it leaves part of its target
  // unused, over 1 when it spends more (frames added to a rate control that had bits left).
  double fill = 1.0;
  Link& link() { return link_; }
  Clock::time_point now() const { return now_; }
  double sendingKbps() const { return fill * sendingKbps_; }
  double seconds() const { return std::chrono::duration<double>(now_ - start_).count(); }

  // Runs for `sec` seconds; `each` sees every slice (for bounds that must hold throughout).
  void run(double sec, const std::function<void()>& each = {}) {
    const auto slice = Ms(5);
    for (double t = 0; t < sec; t += 0.005) {
      sendingKbps_ = lagSec_ > 0 ? sendingKbps_ + (cc.targetKbps() - sendingKbps_) * std::min(1.0, 0.005 / lagSec_)
                                 : cc.targetKbps();
      link_.step(fill * sendingKbps_, 0.005);
      now_ += slice;
      sinceReport_ += 0.005;
      if (sinceReport_ + 1e-9 >= nextGap()) report();
      if (each) each();
    }
  }

  // Runs until `done` or `limitSec` has passed; the seconds it took, or nothing.
  std::optional<double> runUntil(double limitSec, const std::function<bool()>& done) {
    double from = seconds();
    for (double t = 0; t < limitSec; t += 0.005) {
      run(0.005);
      if (done()) return seconds() - from;
    }
    return std::nullopt;
  }

  // The mean target over the next `sec` seconds.
  double meanTarget(double sec) {
    double sum = 0;
    int n = 0;
    run(sec, [&] {
      sum += cc.targetKbps();
      ++n;
    });
    return sum / n;
  }

 private:
  void report() {
    double sec = sinceReport_;
    double loss = link_.sentKbit > 0 ? link_.lostKbit / link_.sentKbit : 0;
    if (kind_ == Feedback::transportWide) {
      cc.onTransportFeedback({now_, link_.arrivedKbit / sec, loss, (link_.queueMs() - lastQueueMs_) / sec});
    } else {
      cc.onReceiverReport({now_, loss, kBaseRttMs + link_.queueMs(), link_.sentKbit / sec, link_.arrivedKbit / sec});
    }
    lastQueueMs_ = link_.queueMs();
    link_.resetTotals();
    sinceReport_ = 0;
    ++reports_;
  }
  double nextGap() const {
    if (!gaps_.empty()) return gaps_[reports_ % gaps_.size()];
    return kind_ == Feedback::transportWide ? 0.1 : 1.0;
  }

  static constexpr double kBaseRttMs = 20;
  Feedback kind_;
  Link link_;
  Clock::time_point start_{};
  Clock::time_point now_{};
  double sinceReport_ = 0;
  double lastQueueMs_ = 0;
  std::vector<double> gaps_;
  size_t reports_ = 0;
  double lagSec_;
  double sendingKbps_ = 0;
};

class CongestionControllerLink : public testing::TestWithParam<Feedback> {};

TEST_P(CongestionControllerLink, ConvergesNearASteadyLinkWithoutBuildingAQueue) {
  for (double linkKbps : {2000.0, 5000.0, 10000.0}) {
    SCOPED_TRACE(linkKbps);
    StreamSim sim(GetParam(), linkKbps);
    sim.run(30);
    double mean = sim.meanTarget(20);
    EXPECT_GT(mean, 0.7 * linkKbps);
    EXPECT_LT(mean, 1.05 * linkKbps);
    double worstQueue = 0;
    sim.run(10, [&] { worstQueue = std::max(worstQueue, sim.link().queueMs()); });
    EXPECT_LT(worstQueue, 200);
  }
}

TEST_P(CongestionControllerLink, FollowsADropToAQuarterWithinTwoSeconds) {
  StreamSim sim(GetParam(), 8000);
  sim.run(30);
  sim.link().capacityKbps = 2000;
  auto took = sim.runUntil(10, [&] { return sim.cc.targetKbps() <= 2000; });
  ASSERT_TRUE(took) << "target stayed at " << sim.cc.targetKbps();
  EXPECT_LE(*took, 2.0);
  // And it stays there once the queue has drained.
  sim.run(5);
  EXPECT_LE(sim.meanTarget(10), 2000);
}

TEST_P(CongestionControllerLink, SeesAGrowingQueueBeforeAnyLoss) {
  // The link narrows a little below the rate in use; the buffer is deep enough to hold a
  // second of excess, so loss would only come late.
  StreamSim sim(GetParam(), 6000);
  sim.link().bufferMs = 1000;
  sim.run(30);
  double lostBefore = sim.link().everLostKbit;
  double before = sim.cc.targetKbps();
  sim.link().capacityKbps = before * 0.85;
  sim.run(10);
  // Settled below the narrower link (the target saws around under it), without a loss.
  EXPECT_LT(sim.meanTarget(10), before * 0.85);
  EXPECT_EQ(sim.link().everLostKbit, lostBefore);
}

TEST_P(CongestionControllerLink, ClimbsBackWithinTwentySecondsOfRecovery) {
  StreamSim sim(GetParam(), 10000);
  sim.run(30);
  sim.link().capacityKbps = 2500;
  sim.run(20);
  ASSERT_LE(sim.meanTarget(10), 2500);  // settled at the narrow link (sawing around under it)
  sim.link().capacityKbps = 10000;
  auto took = sim.runUntil(60, [&] { return sim.cc.targetKbps() >= 8000; });
  ASSERT_TRUE(took) << "target stayed at " << sim.cc.targetKbps();
  EXPECT_LE(*took, 20.0);
}

// A narrow link lifted: the stream is sharp again well within half a minute, both from a link of
// a few Mbit/s and from one near the floor (where, on receiver reports, the climb near the old
// link's rate is slower: see kAdditiveShare), while the climb that finds a link again (lifted
// to a middle rate) ends there without a standing queue.
TEST_P(CongestionControllerLink, ClimbsFromANarrowLinkToTheMaximumWithinHalfAMinute) {
  struct Case {
    double narrowKbps, transportWideSec, receiverReportsSec;
  } cases[] = {{1000, 20, 25}, {4000, 20, 20}};
  for (const Case& c : cases) {
    const double narrowKbps = c.narrowKbps;
    const double withinSec = GetParam() == Feedback::transportWide ? c.transportWideSec : c.receiverReportsSec;
    SCOPED_TRACE(narrowKbps);
    StreamSim sim(GetParam(), narrowKbps);
    sim.run(40);
    ASSERT_LE(sim.meanTarget(10), narrowKbps);
    sim.link().capacityKbps = 100000;
    auto took = sim.runUntil(60, [&] { return sim.cc.targetKbps() > 12000; });
    ASSERT_TRUE(took) << "target stayed at " << sim.cc.targetKbps();
    EXPECT_LE(*took, withinSec);
  }
  StreamSim sim(GetParam(), 1000);
  sim.run(40);
  sim.link().capacityKbps = 6000;
  sim.run(40);
  double worstQueue = 0;
  const double mean = sim.meanTarget(20);
  sim.run(10, [&] { worstQueue = std::max(worstQueue, sim.link().queueMs()); });
  EXPECT_GT(mean, 0.7 * 6000);
  EXPECT_LT(mean, 1.05 * 6000);
  EXPECT_LT(worstQueue, 250);
}

TEST_P(CongestionControllerLink, NeverLeavesFloorAndMaximum) {
  // A link far below the floor, one far above the maximum, and one that swings between.
  for (double linkKbps : {100.0, 100000.0, 3000.0}) {
    SCOPED_TRACE(linkKbps);
    StreamSim sim(GetParam(), linkKbps);
    auto inRange = [&] {
      ASSERT_GE(sim.cc.targetKbps(), 300);
      ASSERT_LE(sim.cc.targetKbps(), kMaxKbps);
    };
    sim.run(30, inRange);
    sim.link().capacityKbps = linkKbps == 3000 ? 50000 : linkKbps;
    sim.run(30, inRange);
  }
}

INSTANTIATE_TEST_SUITE_P(Feedback, CongestionControllerLink,
                         testing::Values(Feedback::transportWide, Feedback::receiverReports), feedbackName);

TEST(CongestionController, OnReceiverReportsAQueueDrainsSoonAfterTheLinkNarrows) {
  // A report comes once a second, so a queue has grown for a second or two before two reports
  // in a row show it; the rate must then leave it room to drain, and not climb straight back
  // into it. Over the minute after the link narrows, frames wait behind 100 ms of queue for a
  // few seconds at most.
  struct Case {
    double linkKbps, narrowedTo;
  } cases[] = {{2000, 0.9}, {4000, 0.9}, {4000, 0.75}, {10000, 0.75}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.linkKbps) + " kbit/s narrowed to " + std::to_string(c.narrowedTo));
    StreamSim sim(Feedback::receiverReports, c.linkKbps);
    sim.link().bufferMs = 1000;
    sim.run(30);
    sim.link().capacityKbps = c.linkKbps * c.narrowedTo;
    double deepSec = 0;
    sim.run(60, [&] { deepSec += sim.link().queueMs() > 100 ? 0.005 : 0; });
    EXPECT_LT(deepSec, 3.0);
    EXPECT_GT(sim.meanTarget(20), 0.7 * c.linkKbps * c.narrowedTo);
  }
}

// A receiver that reports every half second to second and a half (aiortc) behind a link with
// half a second of queue, and an encoder that takes most of a second to follow a new rate: the
// rate saws under the link, and each climb past it is seen before the queue holds frames back
// long. Over a minute, frames wait behind more than 100 ms of queue for under half a second in
// all, whatever the link's rate; before, a climb past a link of 1 or 2 Mbit/s went on for
// seconds between two reports.
TEST(CongestionController, OnRandomlySpacedReceiverReportsAClimbPastTheLinkLeavesNoDeepQueue) {
  const std::vector<double> gapsSec = {0.6, 1.5, 0.9, 1.2, 0.5, 1.4, 1.0, 0.7, 1.3, 0.8};
  for (double linkKbps : {1000.0, 2000.0, 4000.0, 10000.0}) {
    SCOPED_TRACE(linkKbps);
    StreamSim sim(Feedback::receiverReports, linkKbps, gapsSec, 0.8);
    sim.run(30);
    double deepSec = 0, targetSum = 0;
    int slices = 0;
    sim.run(60, [&] {
      deepSec += sim.link().queueMs() > 100 ? 0.005 : 0;
      targetSum += sim.cc.targetKbps();
      ++slices;
    });
    EXPECT_LT(deepSec, 0.5);
    EXPECT_GT(targetSum / slices, 0.7 * linkKbps);
  }
}

// Behind a link that the receiver reports on every half second to second and a half, the
// encoder sends 86 % of its target (libx264 at a lowered frame rate), so the climb near the
// link takes the target past it with no queue to show for it. Then the frame rate goes up and
// the encoder spends all of the target and 5 % more. Brought down to what the link carried
// leaves room for, the target gets there from below and the queue stays under 100 ms; kept
// where it was, the added frames filled it to 95-145 ms before the reports saw it.
TEST(CongestionController, AFrameRateRaisedNearTheLinkStartsFromWhatWasSent) {
  const std::vector<double> gapsSec = {0.6, 1.5, 0.9, 1.2, 0.5, 1.4, 1.0, 0.7, 1.3, 0.8};
  for (double linkKbps : {2000.0, 4000.0, 10000.0}) {
    SCOPED_TRACE(linkKbps);
    StreamSim sim(Feedback::receiverReports, linkKbps, gapsSec);
    sim.run(30);
    sim.fill = 0.86;
    ASSERT_TRUE(sim.runUntil(60, [&] { return sim.cc.targetKbps() >= 1.05 * linkKbps; }));
    ASSERT_LT(sim.link().queueMs(), 20);
    const double sent = sim.sendingKbps();
    sim.cc.onSendRateRaised(sim.now(), sent);
    EXPECT_GE(sim.cc.targetKbps(), sent - 1);
    EXPECT_LE(sim.cc.targetKbps(), linkKbps / 1.05 + 1);
    sim.fill = 1.05;
    double deepest = 0;
    sim.run(20, [&] { deepest = std::max(deepest, sim.link().queueMs()); });
    EXPECT_LT(deepest, 100);
  }
}

// Only near the rate of the last over-uses, where the link's rate is known, and never lower
// than what that rate leaves room for: a still screen that starts to move sent little before,
// and the picture would start blurred from the floor. Far from any over-use the climb was
// probing anyway.
TEST(CongestionController, ARaisedSendRateLowersTheTargetOnlyNearTheLastOveruse) {
  constexpr double kLinkKbps = 4000;
  struct Case {
    const char* what;
    bool overuse;
    double sentShare;    // of the target before
    double expectShare;  // of the link; 0: the target stays; -1: what was sent
  };
  const Case cases[] = {
      {"near the link, 93 % sent", true, 0.93, -1},
      {"near the link, a still screen", true, 0.05, 1 / 1.05},
      {"near the link, all sent", true, 1.0, 0},
      {"no over-use yet", false, 0.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CongestionController cc({300, 20000});
    Clock::time_point t{};
    cc.onReceiverReport({t += Ms(1000), 0, 2, kLinkKbps, kLinkKbps});
    if (c.overuse) {
      cc.onReceiverReport({t += Ms(1000), 0, 202, 20000, kLinkKbps});
      for (int i = 0; i < 60 && cc.targetKbps() < 1.05 * kLinkKbps; ++i)
        cc.onReceiverReport({t += Ms(1000), 0, 2, 0.86 * cc.targetKbps(), 0.86 * cc.targetKbps()});
      ASSERT_GE(cc.targetKbps(), 1.05 * kLinkKbps);
    }
    const double before = cc.targetKbps();
    cc.onSendRateRaised(t, c.sentShare * before);
    const double expected =
        c.expectShare < 0 ? c.sentShare * before : c.expectShare > 0 ? c.expectShare * kLinkKbps : before;
    EXPECT_NEAR(cc.targetKbps(), expected, 1);
  }
}

TEST(CongestionController, ReportsNoEstimateUntilFeedbackAndLimitationWhileBelowMaximum) {
  CongestionController cc({300, 8000});
  EXPECT_EQ(cc.targetKbps(), 8000);
  EXPECT_FALSE(cc.availableKbps());
  EXPECT_FALSE(cc.bandwidthLimited());
  EXPECT_FALSE(cc.rttMs());
  Clock::time_point t{};
  cc.onReceiverReport({t, 0, 30, 8000});
  ASSERT_TRUE(cc.availableKbps());
  EXPECT_EQ(*cc.availableKbps(), 8000);
  EXPECT_FALSE(cc.bandwidthLimited());
  EXPECT_EQ(cc.rttMs(), 30);
  // A shallow queue one report sees may be a frame's burst that is gone by the next.
  cc.onReceiverReport({t + Ms(1000), 0, 80, 8000});
  EXPECT_EQ(cc.lastUsage(), CongestionController::Usage::normal);
  // Seen again, grown by 50 ms a second and now 600 ms deep: over-use, down to what arrived
  // less room to drain the queue (never below half of it).
  cc.onReceiverReport({t + Ms(2000), 0, 630, 8000});
  EXPECT_EQ(cc.lastUsage(), CongestionController::Usage::overuse);
  EXPECT_NEAR(*cc.availableKbps(), 0.5 * 8000 / 1.05, 1);
  EXPECT_TRUE(cc.bandwidthLimited());
}

TEST(CongestionController, AnOverloadedQueueLeavesTheRateNearWhatArrivesNotAtTheFloor) {
  // 20 Mbit/s into a 4 Mbit/s link with half a second of queue: the reports go on counting the
  // packets the full queue dropped for a second and a half after the first decrease, and each
  // covers a handful of packets, so the rate each one gives swings widely around the 4 Mbit/s
  // that arrive.
  CongestionController cc({300, 20000});
  Clock::time_point t{};
  for (int i = 0; i < 10; ++i) cc.onTransportFeedback({t += Ms(100), 20000, 0, 0});
  for (int i = 0; i < 15; ++i) {
    const double received = i % 2 ? 6000 : 2000;
    cc.onTransportFeedback({t += Ms(100), received, 0.7, 0});
  }
  EXPECT_GT(cc.targetKbps(), 0.6 * 4000);
  EXPECT_LT(cc.targetKbps(), 4000);
}

TEST(CongestionController, ShortSwingsOfTheDelayAreNoOveruse) {
  struct Case {
    const char* what;
    std::function<double(int)> gradient;  // of the i-th report, 60 ms each
  } cases[] = {
      // Each frame leaves as a burst that queues briefly at the bottleneck and drains before
      // the next: the reports, a few packets each, swing between growth and draining.
      {"frame bursts", [](int i) { return i % 2 ? -60.0 : 60.0; }},
      // A busy computer delays a handful of packets by 7 ms once a second.
      {"scheduling hiccups", [](int i) { return i % 16 == 5 ? 117.0 : 0.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CongestionController cc({300, 20000});
    Clock::time_point t{};
    for (int i = 0; i < 60; ++i) {
      cc.onTransportFeedback({t += Ms(60), 3000, 0, c.gradient(i)});
      ASSERT_NE(cc.lastUsage(), CongestionController::Usage::overuse) << "report " << i;
    }
    EXPECT_EQ(cc.targetKbps(), 20000);
  }
}

TEST(CongestionController, ReceiverReportsThatLeaveLateAreNoOveruse) {
  // A busy receiver stamps and sends its reports up to 10 ms late, two in a row at times, with
  // no queue on the link.
  CongestionController cc({300, 20000});
  Clock::time_point t{};
  const double lateMs[] = {0, 2, 0, 10, 10, 1, 0, 6, 9, 3};
  for (int i = 0; i < 60; ++i) {
    cc.onReceiverReport({t += Ms(1000), 0, 2 + lateMs[i % 10], 19000});
    ASSERT_NE(cc.lastUsage(), CongestionController::Usage::overuse) << "report " << i;
  }
  EXPECT_EQ(cc.targetKbps(), 20000);
}

TEST(CongestionController, AQueueOneReceiverReportSawTakesBackTheLastIncreaseUnlessItIsDeep) {
  CongestionController cc({300, 20000});
  Clock::time_point t{};
  // A queue that grows by 500 ms a second brings the rate down.
  for (double rtt : {20.0, 520.0, 1020.0}) cc.onReceiverReport({t += Ms(1000), 0, rtt, 8000});
  ASSERT_EQ(cc.lastUsage(), CongestionController::Usage::overuse);
  // Drained: the rate grows again.
  for (int i = 0; i < 3; ++i) cc.onReceiverReport({t += Ms(1000), 0, 20, 5000});
  const double before = cc.targetKbps();
  cc.onReceiverReport({t += Ms(1000), 0, 20, 5000});
  ASSERT_GT(cc.targetKbps(), before);
  // One report sees 40 ms of queue: not yet an over-use, but the increase that may have
  // started it goes back, and the rate stays there.
  cc.onReceiverReport({t += Ms(1000), 0, 60, 5000});
  EXPECT_EQ(cc.lastUsage(), CongestionController::Usage::normal);
  EXPECT_EQ(cc.targetKbps(), before);
  // The next finds it gone: a frame's burst, and the rate grows again.
  cc.onReceiverReport({t += Ms(1000), 0, 20, 5000});
  EXPECT_GT(cc.targetKbps(), before);
  // One report sees 100 ms of queue: deeper than a steady stream's bursts leave, and the frames
  // behind it already late. Down at once, below what arrives to leave room to drain it.
  cc.onReceiverReport({t += Ms(1000), 0, 120, 5000});
  EXPECT_EQ(cc.lastUsage(), CongestionController::Usage::overuse);
  EXPECT_LT(cc.targetKbps(), 0.85 * 5000);
}

// Receiver reports see a queue a second or two late, so after an over-use the climb back is
// additive from a tenth below the rate that filled the link to a tenth above, and one report
// that counts more than the link carried (its count taken a moment later than usual) does not
// make it forget that rate; what arrives past it for a couple of reports does. The additive
// step is 100 kbit/s a second on a link of several Mbit/s, and a fortieth of the rate on a
// slower one, where 100 kbit/s a second would fill its queue between two reports.
TEST(CongestionController, OnReceiverReportsTheClimbSlowsNearTheRateThatFilledTheLink) {
  for (double linkKbps : {8000.0, 2000.0}) {
    SCOPED_TRACE(linkKbps);
    CongestionController cc({300, 20000});
    Clock::time_point t{};
    cc.onReceiverReport({t += Ms(1000), 0, 2, linkKbps, linkKbps});
    cc.onReceiverReport({t += Ms(1000), 0, 202, 20000, linkKbps});  // a queue 200 ms deep
    ASSERT_EQ(cc.lastUsage(), CongestionController::Usage::overuse);
    ASSERT_NEAR(cc.targetKbps(), 0.6 * linkKbps, 1);
    auto step = [&](double receivedKbps) {
      const double before = cc.targetKbps();
      cc.onReceiverReport({t += Ms(1000), 0, 2, before, receivedKbps});
      return cc.targetKbps() - before;
    };
    // Far below: 8 % a second.
    EXPECT_NEAR(step(0.6 * linkKbps), 0.08 * 0.6 * linkKbps, 1);
    while (cc.targetKbps() < 0.9 * linkKbps) ASSERT_GT(step(cc.targetKbps()), 0.025 * linkKbps) << cc.targetKbps();
    // Near: additive, whatever one report counts.
    auto additive = [&] { return std::min(100.0, 0.025 * cc.targetKbps()); };
    for (double receivedKbps : {cc.targetKbps(), 1.25 * linkKbps, cc.targetKbps()}) {
      const double expected = additive();
      EXPECT_NEAR(step(receivedKbps), expected, 1) << receivedKbps;
    }
    // The link grew: past the old rate over the last reports as well.
    step(1.25 * linkKbps);
    const double expected = additive();
    EXPECT_GT(step(1.25 * linkKbps), 2 * expected);
    // The same climb with an encoder that sends less than the target lets it: past a tenth
    // above the last over-use rate it multiplies again.
    CongestionController lagging({300, 20000});
    lagging.onReceiverReport({t += Ms(1000), 0, 2, linkKbps, linkKbps});
    lagging.onReceiverReport({t += Ms(1000), 0, 202, 20000, linkKbps});
    for (int i = 0; i < 40 && lagging.targetKbps() <= 1.1 * linkKbps; ++i)
      lagging.onReceiverReport({t += Ms(1000), 0, 2, 0.875 * linkKbps, 0.875 * linkKbps});
    const double past = lagging.targetKbps();
    lagging.onReceiverReport({t += Ms(1000), 0, 2, 0.875 * linkKbps, 0.875 * linkKbps});
    EXPECT_NEAR(lagging.targetKbps(), 1.08 * past, 1);
  }
}

TEST(CongestionController, LossBoundActsOnlyOnHeavyLoss) {
  // A lossy radio link without a queue: loss alone decides.
  struct Case {
    double loss;
    bool decreases;
  } cases[] = {{0.0, false}, {0.01, false}, {0.05, false}, {0.2, true}, {0.6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    CongestionController cc({300, 10000});
    Clock::time_point t{};
    for (int i = 0; i < 50; ++i) cc.onTransportFeedback({t += Ms(100), 10000 * (1 - c.loss), c.loss, 0});
    if (c.decreases)
      EXPECT_LT(cc.targetKbps(), 10000 * (1 - c.loss / 2) + 1);
    else
      EXPECT_EQ(cc.targetKbps(), 10000);
  }
}

}  // namespace
}  // namespace tavrin
