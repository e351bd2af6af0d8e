#pragma once
// A 16-bit counter as black and white blocks along the top edge of the root window, redrawn on
// a fixed schedule, for the benchmarks that measure from a picture on the screen to the same
// picture decoded by a receiver: each decoded frame tells which picture it is by the luma or
// green values in the middle of its 16 blocks.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tavrin::test {

// The pictures put on the screen: counter value -> MonoClock time it was visible.
class ScreenCounter {
 public:
  // Paints until `stop`, one picture every kRepaint.
  void run(std::atomic<bool>& stop);
  // Pictures shown per second between `from` and `until` (the most any stream could capture),
  // and the share of 1/60 s slots in which the picture did not change at all.
  std::pair<double, double> paintRate(uint64_t from, uint64_t until);
  // The time the picture with these 16 block values (bright = 1) was shown, once per picture.
  std::optional<uint64_t> firstSeen(const std::vector<int>& values);

 private:
  std::mutex mutex_;
  std::map<uint32_t, uint64_t> shown_;
  std::set<uint32_t> seen_;
  std::vector<uint64_t> paints_;
};

}  // namespace tavrin::test
