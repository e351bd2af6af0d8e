#include "rtc/rtp_pacer.h"

#include <algorithm>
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

size_t RtpPacer::packetsFor(size_t bytes, size_t mtu) {
  const size_t payload = mtu > kPacketOverheadBytes * 2 ? mtu - kPacketOverheadBytes : kPacketOverheadBytes;
  return std::max<size_t>(1, (bytes + payload - 1) / payload);
}

void RtpPacer::beginFrame(const Frame& frame, int64_t nowNs, int64_t intervalNs, double pacingBps) {
  packets_ = std::max<size_t>(1, frame.packets);
  sent_ = 0;
  startNs_ = std::max(frame.ptsNs, nowNs);
  if (lastSendNs_) startNs_ = std::max(startNs_, *lastSendNs_);
  // Even spacing at the pacing rate for the frame's mean packet, but the whole frame within its
  // share of the interval: a frame too big for the rate leaves faster rather than late.
  const double meanPacketBits = double(frame.bytes) * 8 / double(packets_);
  const double atRate = pacingBps > 0 ? meanPacketBits / pacingBps * kNsPerSecond : 0;
  const double share = double(std::max(intervalNs, kMinIntervalNs)) * kSpreadShare;
  const double budget = std::clamp(double(frame.handedOverNs) + share - double(startNs_), 0.0, share);
  spacingNs_ = int64_t(std::floor(std::min(atRate, budget / double(packets_))));
}

int64_t RtpPacer::nextSendTime() {
  const size_t slot = std::min(sent_, packets_ - 1);
  ++sent_;
  const int64_t at = startNs_ + int64_t(slot) * spacingNs_;
  lastSendNs_ = at;
  return at;
}

}  // namespace tavrin
