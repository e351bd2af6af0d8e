#include "rtc/congestion_controller.h"

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

// Two decreases this close together would both react to the same queue.
constexpr double kMinDecreaseIntervalSec = 0.3;
// Steps are scaled by the time since the previous report, but a long silence is not a licence
// to jump.
constexpr double kMaxStepSec = 1.0;
// The estimate may not run far ahead of what actually arrives (an idle screen sends little).
constexpr double kMaxAheadOfReceived = 1.5;
// Running statistics of the over-use rate (mean, variance normalised by the mean).
constexpr double kOveruseRateWeight = 0.05;
constexpr double kMinVarNorm = 0.4;
constexpr double kMaxVarNorm = 2.5;

}  // namespace

CongestionController::CongestionController(Limits limits)
    : limits_(limits), delayKbps_(limits.maxKbps), lossKbps_(limits.maxKbps) {}

double CongestionController::clamp(double kbps) const {
  return std::clamp(kbps, limits_.floorKbps, std::max(limits_.floorKbps, limits_.maxKbps));
}

double CongestionController::sinceSec(std::optional<TimePoint> from, TimePoint at) const {
  if (!from) return 0;
  double sec = std::chrono::duration<double>(at - *from).count();
  return std::clamp(sec, 0.0, kMaxStepSec);
}

double CongestionController::targetKbps() const { return clamp(std::min(delayKbps_, lossKbps_)); }

std::optional<double> CongestionController::availableKbps() const {
  if (!haveFeedback_) return std::nullopt;
  return targetKbps();
}

bool CongestionController::bandwidthLimited() const {
  return haveFeedback_ && targetKbps() < clamp(limits_.maxKbps);
}

void CongestionController::onTransportFeedback(const TransportFeedback& f) {
  haveFeedback_ = true;
  onReceiverReports_ = false;
  const double gradient = gradient_.add(f.at, f.delayGradientMsPerSec).value_or(0);
  const double received = received_.add(f.at, f.receivedKbps).value_or(f.receivedKbps);
  Usage usage = detect(gradient, kTransportOveruseGradientMsPerSec, 0, f.lossFraction);
  updateDelayBased(f.at, usage, received);
  updateLossBased(f.at, f.lossFraction, received);
}

void CongestionController::onReceiverReport(const ReceiverReport& r) {
  haveFeedback_ = true;
  onReceiverReports_ = true;
  double queueMs = 0, gradient = 0;
  bool unconfirmed = false;
  if (r.rttMs >= 0) {
    rttMs_ = r.rttMs;
    minRttMs_ = minRttMs_ ? std::min(*minRttMs_, r.rttMs) : r.rttMs;
    // The return path carries only reports, so the round trip above its least is the queue on
    // the way out. A report can come right behind a frame's burst of packets (a key frame's
    // quarter second, say) that the next finds gone: a queue counts once two reports in a row
    // see it, unless it is deeper than a burst leaves.
    const double seen = r.rttMs - *minRttMs_;
    queueMs = lastSeenQueueMs_ ? std::min(seen, *lastSeenQueueMs_) : seen;
    unconfirmed = seen > kUnconfirmedQueueMs;
    lastSeenQueueMs_ = seen;
    double dt = lastReportAt_ ? std::chrono::duration<double>(r.at - *lastReportAt_).count() : 0;
    if (lastQueueMs_ && dt > 0) gradient = (queueMs - *lastQueueMs_) / dt;
    lastQueueMs_ = queueMs;
    lastReportAt_ = r.at;
    if (seen > kDeepQueueMs) queueMs = std::max(queueMs, seen);
  }
  // Without the report's packet counts: while a queue grows by g ms each second at link rate
  // C, we send C * (1 + g / 1000), which gives back what arrives.
  double arrivedKbps = r.receivedKbps > 0 ? r.receivedKbps
                                          : r.sentKbps * (1 - std::clamp(r.lossFraction, 0.0, 1.0)) /
                                                (1 + std::max(gradient, 0.0) / 1000);
  const double settled =
      r.receivedKbps > 0 ? reportReceived_.add(r.at, r.receivedKbps).value_or(r.receivedKbps) : arrivedKbps;
  Usage usage = detect(gradient, kOveruseGradientMsPerSec, queueMs, r.lossFraction);
  updateDelayBased(r.at, usage, arrivedKbps, ReportContext{queueMs, unconfirmed, settled});
  updateLossBased(r.at, r.lossFraction, arrivedKbps);
}

void CongestionController::onSendRateRaised(TimePoint at, double sentKbps) {
  if (!haveFeedback_ || !overuseMeanKbps_ || !nearLastOveruse(delayKbps_, onReceiverReports_)) return;
  const double tried = std::max(sentKbps, *overuseMeanKbps_ / (1 + kRaisedOvershoot));
  if (tried >= delayKbps_) return;
  delayKbps_ = clamp(tried);
  climbSince_.reset();
  lastIncreaseFrom_.reset();
  lastDelayUpdate_ = at;
}

CongestionController::Usage CongestionController::detect(double gradientMsPerSec, double thresholdMsPerSec,
                                                         double queueMs, double lossFraction) {
  // Loss beyond what the loss bound tolerates means a queue overflowed. Without this, a queue
  // that was already full at the first receiver report would hide in the least round trip.
  if (gradientMsPerSec > thresholdMsPerSec || lossFraction > kLossHigh) {
    usage_ = Usage::overuse;
  } else if (gradientMsPerSec < -thresholdMsPerSec) {
    usage_ = Usage::underuse;
  } else {
    // A queue that neither grows nor drains still adds its delay to every frame.
    usage_ = queueMs > kStandingQueueMs ? Usage::overuse : Usage::normal;
  }
  return usage_;
}

void CongestionController::updateDelayBased(TimePoint at, Usage usage, double receivedKbps,
                                            const std::optional<ReportContext>& report) {
  const double queueMs = report ? report->queueMs : 0;
  double dt = sinceSec(lastDelayUpdate_, at);
  lastDelayUpdate_ = at;
  const std::optional<TimePoint> climbSince = climbSince_;
  climbSince_.reset();  // kept below only while the multiplicative climb goes on
  switch (usage) {
    case Usage::overuse: {
      bool recent = lastDecrease_ &&
                    std::chrono::duration<double>(at - *lastDecrease_).count() < kMinDecreaseIntervalSec;
      if (recent) break;
      double arrived = receivedKbps > 0 ? receivedKbps : delayKbps_;
      double decreased = std::min(kDecreaseFactor, std::max(0.5, 1 - queueMs / kDrainMs)) * arrived;
      if (decreased < delayKbps_) {
        noteOveruseRate(arrived);
        delayKbps_ = clamp(decreased);
        lastIncreaseFrom_.reset();
      }
      lastDecrease_ = at;
      break;
    }
    case Usage::underuse:
      break;  // the queue is draining: hold until it is empty
    case Usage::normal: {
      // One receiver report's count swings with the moment it was taken: the link has grown
      // when both it and the mean over the last reports say so.
      const double arrived = report ? std::min(report->settledKbps, receivedKbps) : receivedKbps;
      if (overuseMeanKbps_ && arrived > *overuseMeanKbps_ + 3 * std::sqrt(overuseVarNorm_ * *overuseMeanKbps_))
        overuseMeanKbps_.reset();  // the link has grown past where it used to fill
      if (report && report->hold) {
        if (lastIncreaseFrom_) delayKbps_ = std::min(delayKbps_, *lastIncreaseFrom_);
        lastIncreaseFrom_.reset();
        break;
      }
      double grown;
      if (nearLastOveruse(delayKbps_, report.has_value())) {
        const double perSec = report ? std::min(kAdditiveKbpsPerSec, kAdditiveShare * delayKbps_) : kAdditiveKbpsPerSec;
        grown = delayKbps_ + perSec * dt;
      } else {
        climbSince_ = climbSince.value_or(at);
        const double climbedSec = std::chrono::duration<double>(at - *climbSince_).count();
        const double perSec = std::min(std::pow(kMultiplicativePerSec, std::exp2(climbedSec / kAccelerationSec)),
                                       kMaxMultiplicativePerSec);
        grown = delayKbps_ * std::pow(perSec, dt);
      }
      if (receivedKbps > 0) grown = std::min(grown, std::max(delayKbps_, kMaxAheadOfReceived * receivedKbps));
      lastIncreaseFrom_ = delayKbps_;
      delayKbps_ = clamp(grown);
      break;
    }
  }
}

std::optional<double> CongestionController::ReportWindow::add(TimePoint at, double perSec) {
  const double dt = last_ ? std::clamp(std::chrono::duration<double>(at - *last_).count(), 0.0, kMaxStepSec) : 0;
  last_ = at;
  if (dt > 0) entries_.push_back({at, perSec * dt, dt});
  while (!entries_.empty() && std::chrono::duration<double>(at - entries_.front().at).count() > spanSec_)
    entries_.pop_front();
  double amount = 0, sec = 0;
  for (const auto& e : entries_) {
    amount += e.amount;
    sec += e.sec;
  }
  if (sec <= 0) return std::nullopt;
  return amount / sec;
}

void CongestionController::updateLossBased(TimePoint at, double lossFraction, double receivedKbps) {
  double dt = sinceSec(lastLossUpdate_, at);
  lastLossUpdate_ = at;
  if (lossFraction > kLossHigh) {
    bool recent = lastLossDecrease_ &&
                  std::chrono::duration<double>(at - *lastLossDecrease_).count() < kMinDecreaseIntervalSec;
    if (recent) return;
    double decreased = std::min(lossKbps_, targetKbps()) * (1 - 0.5 * std::min(lossFraction, 1.0));
    // What reached the receiver while packets were lost is what the link carries. Reports keep
    // counting the packets a full queue dropped before the last decrease took effect; they may
    // not take the bound below that rate, or an overload of a deep queue ends near the floor.
    if (receivedKbps > 0) decreased = std::max(decreased, std::min(lossKbps_, kDecreaseFactor * receivedKbps));
    lossKbps_ = clamp(decreased);
    lastLossDecrease_ = at;
  } else if (lossFraction < kLossLow) {
    // Without loss the delay-based estimate alone decides how fast the rate climbs.
    lossKbps_ = clamp(std::max(lossKbps_ * std::pow(kMultiplicativePerSec, dt), delayKbps_));
  }
}

void CongestionController::noteOveruseRate(double kbps) {
  if (overuseMeanKbps_) {
    double sigma = std::sqrt(overuseVarNorm_ * *overuseMeanKbps_);
    if (std::abs(kbps - *overuseMeanKbps_) > 3 * sigma) overuseMeanKbps_.reset();  // a different link now
  }
  if (!overuseMeanKbps_) {
    overuseMeanKbps_ = kbps;
    overuseVarNorm_ = kMinVarNorm;
    return;
  }
  double& mean = *overuseMeanKbps_;
  mean = (1 - kOveruseRateWeight) * mean + kOveruseRateWeight * kbps;
  double dev = mean - kbps;
  overuseVarNorm_ = (1 - kOveruseRateWeight) * overuseVarNorm_ + kOveruseRateWeight * dev * dev / std::max(mean, 1.0);
  overuseVarNorm_ = std::clamp(overuseVarNorm_, kMinVarNorm, kMaxVarNorm);
}

bool CongestionController::nearLastOveruse(double kbps, bool reportsOnly) const {
  if (!overuseMeanKbps_) return false;
  const double mean = *overuseMeanKbps_;
  const double sigma = std::sqrt(overuseVarNorm_ * mean);
  return std::abs(kbps - mean) <= std::max(3 * sigma, reportsOnly ? kReportsNear * mean : 0.0);
}

}  // namespace tavrin
