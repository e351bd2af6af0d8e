/*
 * Keeps one failure record per device, which begin() checks and recordFailure() raises.
 */
#include "transport/unlock_limiter.h"

namespace tavrin {

UnlockLimiter::Decision UnlockLimiter::begin(const std::string& deviceID, TimePoint now) {
  if (auto it = failures_.find(deviceID); it != failures_.end() && it->second.blockedUntil) {
    if (now >= *it->second.blockedUntil)
      failures_.erase(it);
    else
      return Decision::blocked;
  }
  // Checked after the block, so a blocked device gets blocked even while another attempt runs.
  if (pending) return Decision::busy;
  pending = true;
  return Decision::allowed;
}

int UnlockLimiter::recordFailure(const std::string& deviceID, TimePoint now) {
  Failures& record = failures_[deviceID];
  record.count += 1;
  // A further failure during a block starts the block time anew.
  if (record.count >= kMaxFailures) record.blockedUntil = now + kBlockTime;
  return record.count < kMaxFailures ? kMaxFailures - record.count : 0;
}

}  // namespace tavrin
