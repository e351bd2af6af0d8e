#pragma once
// Serves a receiver's key frame requests at most once every 300 ms. A receiver that loses a
// packet asks for a key frame, and asks again for every frame it cannot decode until one
// arrives: at a congested link's onset that is up to one request per frame. A key frame is many
// times the size of the frames around it, so serving every request refills the very queue that
// dropped the packet. A request dropped here is not lost: a receiver that still needs a key frame
// asks again. (Common WebRTC senders keep the same interval between key frames a receiver asks
// for.)
//
// Any thread.

#include <cstdint>
#include <mutex>
#include <optional>

namespace tavrin {

class KeyRequestThrottle {
 public:
  static constexpr uint64_t kMinIntervalNs = 300'000'000;

  // True when the request made at `nowNs` (a monotonic clock) is to be served.
  bool admit(uint64_t nowNs) {
    std::lock_guard lock(lock_);
    if (lastServedNs_ && nowNs - *lastServedNs_ < kMinIntervalNs) return false;
    lastServedNs_ = nowNs;
    return true;
  }

 private:
  std::mutex lock_;
  std::optional<uint64_t> lastServedNs_;
};

}  // namespace tavrin
