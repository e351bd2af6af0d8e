/*
 * Drops expired records before each check or new failure, so a count covers only failures whose
 * record is still running.
 */
#include "transport/failure_limiter.h"

namespace tavrin {

FailureLimiter::FailureLimiter(const Clock& clock) : clock_(clock) {}

void FailureLimiter::dropExpired(std::chrono::steady_clock::time_point now) {
  // Callers hold lock_. The end itself counts as expired: a failure at 100 s is forgotten at 700
  // s.
  std::erase_if(fails_, [now](const auto& entry) { return !(entry.second.until > now); });
}

bool FailureLimiter::isBlocked(const std::string& peer) {
  std::lock_guard guard(lock_);
  dropExpired(clock_.now());
  auto it = fails_.find(peer);
  return it != fails_.end() && it->second.count >= kMaxFailures;
}

void FailureLimiter::fail(const std::string& peer) {
  std::lock_guard guard(lock_);
  const auto now = clock_.now();
  dropExpired(now);
  Record& record = fails_[peer];
  record.count += 1;
  record.until = now + kBlockTime;
}

void FailureLimiter::clear(const std::string& peer) {
  std::lock_guard guard(lock_);
  fails_.erase(peer);
}

}  // namespace tavrin
