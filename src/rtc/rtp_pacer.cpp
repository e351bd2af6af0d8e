#include "rtc/rtp_pacer.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrin {

namespace {
constexpr double kNsPerSecond = 1e9;
constexpr int64_t kMinIntervalNs = 1'000'000;  // a frame rate beyond 1000 fps is a bad input
}  // namespace

double RtpPacer::pacingBps(std::optional<double> targetKbps, double maxKbps) {
  const double kbps = targetKbps && *targetKbps > 0 ? *targetKbps : maxKbps;
  return std::max(kbps, 1.0) * 1000 * kPacingFactor;
}

bool RtpPacer::admitsFrame(int64_t captureNs, int64_t nowNs, int64_t busyUntilNs,
                           std::optional<int64_t> lastEncodedNs) {
  if (!lastEncodedNs || nowNs - *lastEncodedNs >= kMaxFrameAgeNs) return true;
  return std::max(nowNs, busyUntilNs) - captureNs <= kMaxFrameAgeNs;
}

int64_t RtpPacer::frameEndNs() const {
  return startNs_ + int64_t(packets_ > burst_ ? packets_ - burst_ : 0) * spacingNs_;
}

size_t RtpPacer::packetsFor(size_t bytes, size_t mtu) {
  const size_t payload = mtu > kPacketOverheadBytes * 2 ? mtu - kPacketOverheadBytes : kPacketOverheadBytes;
  return std::max<size_t>(1, (bytes + payload - 1) / payload);
}

int64_t RtpPacer::measuredIntervalNs(int64_t nominalNs) const {
  const int64_t nominal = std::max(nominalNs, kMinIntervalNs);
  const size_t n = std::min(gapCount_, kMeasuredGaps);
  if (n == 0) return nominal;
  std::array<int64_t, kMeasuredGaps> gaps{};
  std::copy_n(gaps_, n, gaps.begin());
  std::nth_element(gaps.begin(), gaps.begin() + n / 2, gaps.begin() + n);
  return std::clamp(gaps[n / 2], nominal, std::max(nominal, kMaxMeasuredIntervalNs));
}

void RtpPacer::beginFrame(const Frame& frame, int64_t nowNs, int64_t intervalNs, double pacingBps) {
  const int64_t previousStart = startNs_;
  const int64_t measuredNs = measuredIntervalNs(intervalNs);
  if (lastPtsNs_ && frame.ptsNs > *lastPtsNs_) gaps_[gapCount_++ % kMeasuredGaps] = frame.ptsNs - *lastPtsNs_;
  lastPtsNs_ = frame.ptsNs;
  const double previousBits = lastSendNs_ ? double(frameBits_) : 0;
  packets_ = std::max<size_t>(1, frame.packets);
  sent_ = 0;
  startNs_ = std::max(frame.ptsNs, nowNs);
  if (lastSendNs_) startNs_ = std::max(startNs_, *lastSendNs_);
  // Quiet: no frame began for two of the intervals measured so far (a steady stream begins one
  // every interval).
  const bool quiet = !lastSendNs_ || startNs_ - previousStart >= 2 * measuredNs;
  // The debt: the frame before added its bits at its start, and the rate drains them since.
  const double rate = std::max(pacingBps, 0.0);
  const double drained = double(startNs_ - previousStart) / kNsPerSecond * rate;
  debtBits_ = std::max(0.0, debtBits_ + previousBits - drained);
  frameBits_ = frame.bytes * 8;
  // After a quiet spell, the first packets as a burst while the debt stays within the window.
  const double meanPacketBits = double(frame.bytes) * 8 / double(packets_);
  const double allowance = std::max(0.0, rate * double(kBurstWindowNs) / kNsPerSecond - debtBits_);
  const double fit = meanPacketBits > 0 ? std::floor(allowance / meanPacketBits) : double(packets_);
  burst_ = quiet ? std::clamp<size_t>(size_t(std::min(fit, double(packets_))), 1, packets_) : 1;
  // The rest evenly at the pacing rate for the frame's mean packet, but the whole frame within
  // its share of the interval: a frame too big for the rate leaves faster rather than late.
  const size_t spread = packets_ - burst_ + 1;
  const double atRate = rate > 0 ? meanPacketBits / rate * kNsPerSecond : 0;
  const double share = double(std::max(intervalNs, kMinIntervalNs)) * kSpreadShare;
  const double budget = std::clamp(double(frame.handedOverNs) + share - double(startNs_), 0.0, share);
  spacingNs_ = int64_t(std::floor(std::min(atRate, budget / double(spread))));
}

int64_t RtpPacer::nextSendTime() {
  const size_t slot = std::min(sent_, packets_ - 1);
  ++sent_;
  const size_t paced = slot + 1 > burst_ ? slot + 1 - burst_ : 0;
  const int64_t at = startNs_ + int64_t(paced) * spacingNs_;
  lastSendNs_ = at;
  return at;
}

}  // namespace tavrin
