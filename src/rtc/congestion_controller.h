#pragma once
// The stream's congestion controller: turns the receiver's feedback into the rate the video
// encoder should target. Pure logic with the time passed in by the caller, so tests drive it
// with synthetic feedback on a simulated clock.
//
// The model is Google congestion control as published (the IETF RMCAT drafts
// "A Google Congestion Control Algorithm for Real-Time Communication" and
// "RTP Extensions for Transport-wide Congestion Control"):
// - a delay-based estimate: an over-use detector on the one-way queuing-delay gradient drives an
//   AIMD rate controller (over-use -> 85 % of the received rate, or less to drain a queue that
//   receiver reports measured; normal -> +8 % a second, faster the longer the climb meets no
//   over-use (see kAccelerationSec), or a small additive step (see kAdditiveShare) once near
//   the rate at which the last over-uses happened (on receiver reports, within a tenth of it);
//   under-use -> hold while the queue drains; and, on receiver reports, a shallow queue only
//   one report saw takes back the last increase while it waits for the next);
// - a loss-based bound: loss over 10 % cuts it by half the loss fraction (never below 85 % of
//   what still arrives), loss under 2 % lets it grow (and never holds it below the delay-based
//   estimate), in between holds it;
// - the target is the smaller of the two, kept within [floor, max];
// - near the rate of the last over-uses, a stream about to send more for the same target
//   (onSendRateRaised) has its target brought down towards what it sent, the rate the link
//   carried.
//
// Two kinds of receiver feed it. A receiver that sends transport-wide feedback gives the delay
// gradient, the received rate and the loss of every report (onTransportFeedback). A receiver
// that sends only RTCP receiver reports gives the fraction lost, the round trip and the packets
// it received; there the queuing delay is the round trip above the smallest one seen
// (onReceiverReport).
//
// Not thread-safe: the owner serialises the calls (the stream calls it on one queue).

#include <chrono>
#include <deque>
#include <optional>

namespace tavrin {

class CongestionController {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Limits {
    double floorKbps = 300;
    double maxKbps = 20000;
  };

  // One transport-wide feedback report.
  struct TransportFeedback {
    TimePoint at;
    double receivedKbps = 0;          // what reached the receiver over the report
    double lossFraction = 0;          // 0..1 of the packets the report covers
    double delayGradientMsPerSec = 0; // growth of the one-way queuing delay (negative: draining)
  };

  // One RTCP receiver report for the video stream.
  struct ReceiverReport {
    TimePoint at;
    double lossFraction = 0;  // "fraction lost" / 256
    double rttMs = -1;        // round trip from the report; negative when unknown
    double sentKbps = 0;      // what we sent since the previous report
    // What reached the receiver since its previous report, counted from the report's highest
    // sequence number and cumulative loss; 0 when unknown, and then the rate sent less the
    // loss and the queue's growth stands in for it.
    double receivedKbps = 0;
  };

  enum class Usage { normal, overuse, underuse };

  // The target starts at the maximum: on a fast link the picture is sharp from the first frame,
  // and the first over-use brings it down to what arrives.
  explicit CongestionController(Limits limits);

  void onTransportFeedback(const TransportFeedback& f);
  void onReceiverReport(const ReceiverReport& r);
  // The stream is about to send more for the same target (a higher frame rate, a larger
  // picture) after sending `sentKbps`. An encoder that sent less than its target left the rest
  // untried: near the rate of the last over-uses, the climb may have taken the target past the
  // link while nothing showed, and the encoder, given more frames, sends all of it at once.
  // There the target falls to what was sent, but no lower than the rate the link carried
  // then leaves room for (see kRaisedOvershoot), and climbs again as the feedback allows.
  void onSendRateRaised(TimePoint at, double sentKbps);

  // The rate the encoder should target, in [floor, max].
  double targetKbps() const;
  // The estimate of the available outgoing rate; absent until the first feedback.
  std::optional<double> availableKbps() const;
  // True while the network holds the target below the maximum.
  bool bandwidthLimited() const;
  // The last round trip a receiver report gave; absent before one.
  std::optional<double> rttMs() const { return rttMs_; }
  Usage lastUsage() const { return usage_; }

  // Tuning of the published algorithm, named for the tests and the reader.
  static constexpr double kDecreaseFactor = 0.85;          // of the received rate on over-use
  static constexpr double kMultiplicativePerSec = 1.08;    // increase far from the last over-use
  // A climb far from any over-use that goes on without one is a link that has grown by more
  // than a few percent (a limit lifted): its exponent doubles every kAccelerationSec, up to
  // kMaxMultiplicativePerSec, so the stream is sharp again within seconds, not half a minute
  // (8 % a second takes 32 s from 1 to 12 Mbit/s). Any over-use, hold or additive step starts
  // the next climb at 8 % again.
  static constexpr double kAccelerationSec = 4.0;
  static constexpr double kMaxMultiplicativePerSec = 1.25;
  // The increase near the last over-use: kAdditiveKbpsPerSec, but on receiver reports never
  // more than kAdditiveShare of the rate a second. Receiver reports come up to 1.5 s apart, and
  // the queue a climb past the link builds before a report sees it grows with the share the
  // climb adds each second: 100 kbit/s a second is 5 % of a 2 Mbit/s link, which fills a queue
  // past 100 ms between two reports. Transport-wide feedback sees the queue within tenths of a
  // second.
  static constexpr double kAdditiveKbpsPerSec = 100;
  static constexpr double kAdditiveShare = 0.025;
  // Queue growth between receiver reports counted as over-use. A receiver stamps and sends its
  // reports from its own timers, and on a busy computer they leave up to 10 ms or so late.
  static constexpr double kOveruseGradientMsPerSec = 12;
  // The same over the transport-wide reports of half a second, which also carry the jitter of
  // the sender's and the receiver's scheduling on a busy computer (a few ms at a time).
  static constexpr double kTransportOveruseGradientMsPerSec = 25;
  // A queue this deep that one receiver report sees takes back the increase the report before
  // made, and the rate stays there until the next report says whether the queue stays
  // (over-use) or was a frame's burst (gone). The climb that started the queue goes on
  // filling it for as long as the rate stays above the link, and the next report can be a
  // second and a half away: holding the rate where the climb had put it let the queue grow by
  // 150 ms before the next report saw it. A frame's burst costs one step of the climb.
  static constexpr double kUnconfirmedQueueMs = 20;
  // Deeper than the queue a frame's burst of packets leaves behind on a link the stream fits
  // (a steady stream's periodic key frame, about a twentieth of a second's rate, leaves some
  // 50 ms): an over-use as soon as one receiver report sees it. Frames behind such a queue
  // reach the device more than a tenth of a second late, and the next report may come a second
  // and a half later, with the queue twice as deep. A rare key frame near the encoder's limit
  // can leave more, and costs one decrease.
  static constexpr double kDeepQueueMs = 80;
  // On over-use with a queue a receiver report measured, the rate also leaves room for the
  // queue to drain within this time (never below half of what arrives): 85 % of what arrives
  // drains 150 ms of queue only in a second.
  static constexpr double kDrainMs = 500;
  // Receiver reports see a queue a second or two after the rate passed the link's: the climb
  // is additive within this fraction of the rate of the last over-uses either way, and what
  // arrives shows the link grew when it passes that rate over the reports of kSettledSec.
  static constexpr double kReportsNear = 0.1;
  static constexpr double kSettledSec = 2.0;
  // After the frame rate goes up, libx264 sends up to this much over its target for a second
  // or so (4,449 kbit/s for 4,243 measured): a target at the rate of the last over-uses less
  // this fills no queue.
  static constexpr double kRaisedOvershoot = 0.05;
  static constexpr double kStandingQueueMs = 60;           // a round trip this far above its least
  static constexpr double kLossHigh = 0.10;
  static constexpr double kLossLow = 0.02;

 private:
  Usage detect(double gradientMsPerSec, double thresholdMsPerSec, double queueMs, double lossFraction);
  // What a receiver report adds to the delay-based update.
  struct ReportContext {
    double queueMs = 0;         // the queue it measured
    bool hold = false;          // no growth this time, and the last increase taken back
    double settledKbps = 0;     // what arrived over the last reports
  };
  void updateDelayBased(TimePoint at, Usage usage, double receivedKbps,
                        const std::optional<ReportContext>& report = std::nullopt);
  void updateLossBased(TimePoint at, double lossFraction, double receivedKbps);
  void noteOveruseRate(double kbps);
  // Whether the climb at `kbps` is additive: within three deviations of the rate of the last
  // over-uses, or on receiver reports (`reportsOnly`) within kReportsNear of it.
  bool nearLastOveruse(double kbps, bool reportsOnly) const;
  double clamp(double kbps) const;
  double sinceSec(std::optional<TimePoint> from, TimePoint at) const;

  const Limits limits_;
  double delayKbps_;
  double lossKbps_;
  bool haveFeedback_ = false;
  Usage usage_ = Usage::normal;
  std::optional<TimePoint> lastDelayUpdate_;
  std::optional<TimePoint> lastDecrease_;
  std::optional<TimePoint> lastLossUpdate_;
  std::optional<TimePoint> lastLossDecrease_;
  std::optional<TimePoint> climbSince_;  // the multiplicative climb under way began
  std::optional<double> lastIncreaseFrom_;  // the rate the last increase started from
  // The rate at which over-uses happened: running mean and normalised variance, as in the
  // published AIMD rate controller.
  std::optional<double> overuseMeanKbps_;
  double overuseVarNorm_ = 0.4;
  // The mean of a per-second quantity over the reports of the last `spanSec`, each weighted by
  // the time it covers: one transport-wide report covers a few packets, too few for a rate,
  // and the queue a frame's burst of packets builds and drains again shows as a swing.
  class ReportWindow {
   public:
    explicit ReportWindow(double spanSec) : spanSec_(spanSec) {}
    // Nothing until a report follows another: the first covers no known time.
    std::optional<double> add(TimePoint at, double perSec);

   private:
    struct Entry {
      TimePoint at;
      double amount, sec;
    };
    double spanSec_;
    std::deque<Entry> entries_;
    std::optional<TimePoint> last_;
  };
  // Transport-wide path: the received rate and the queue's growth over the last reports.
  ReportWindow received_{0.3};
  ReportWindow gradient_{0.5};
  // Receiver-report path (reportReceived_: what arrived over the last reports).
  ReportWindow reportReceived_{kSettledSec};
  std::optional<double> rttMs_;
  std::optional<double> minRttMs_;
  std::optional<double> lastQueueMs_;      // as counted
  std::optional<double> lastSeenQueueMs_;  // as the last report saw it
  std::optional<TimePoint> lastReportAt_;
  bool onReceiverReports_ = false;  // the last feedback was a receiver report
};

}  // namespace tavrin
