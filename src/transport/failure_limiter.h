#pragma once
// Counts failed handshakes and pairings per peer address (the text SecureChannel::peer()
// gives) and blocks an address once it has 5 failures. Each failure moves the end of the
// address's record to 600 s after that failure; a record whose end has passed is forgotten.
// Memory only: a restart forgets every record.
//
// Owned by the session manager and called on the session queue; every operation takes the
// limiter's own lock for its whole duration, so any thread may call it.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace tavrin {

class FailureLimiter final {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kBlockTime{600};

  explicit FailureLimiter(const Clock& clock = SystemClock::shared());

  bool isBlocked(const std::string& peer);
  void fail(const std::string& peer);
  void clear(const std::string& peer);

 private:
  struct Record {
    int count = 0;
    std::chrono::steady_clock::time_point until;
  };
  void dropExpired(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  std::mutex lock_;
  std::map<std::string, Record> fails_;
};

}  // namespace tavrin
