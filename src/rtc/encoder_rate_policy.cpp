/*
 * Filters target rates for the encoder, measuring each against the last rate handed out, so small
 * drifts add up until they pass.
 */
#include "rtc/encoder_rate_policy.h"

#include <cmath>

namespace tavrin {

EncoderRatePolicy::EncoderRatePolicy(bool reopensOnChange, int startKbps)
    : reopens_(reopensOnChange), currentKbps_(startKbps) {}

std::optional<int> EncoderRatePolicy::offer(TimePoint at, double targetKbps) {
  const int wanted = int(std::lround(targetKbps));
  if (wanted <= 0 || wanted == currentKbps_) return std::nullopt;
  const double change = std::abs(wanted - currentKbps_) / double(currentKbps_);
  // At 1000 kbps a reopening encoder keeps its rate for 1200, while 1201 is enough.
  if (change <= (reopens_ ? kReopenMinChange : kLiveMinChange)) return std::nullopt;
  if (reopens_ && lastChange_ && at - *lastChange_ < kReopenInterval) return std::nullopt;
  lastChange_ = at;
  currentKbps_ = wanted;
  return wanted;
}

}  // namespace tavrin
