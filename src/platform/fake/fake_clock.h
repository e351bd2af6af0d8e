#pragma once
// Test doubles for Clock and TimerSource: time moves only when the test calls advance(), and
// due timers run inside advance(), in deadline order, on the test's thread.

#include <map>
#include <mutex>

#include "platform/clock.h"

namespace tavrin {

class FakeClock final : public Clock, public TimerSource {
 public:
  FakeClock();

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  std::shared_ptr<Cancelable> after(std::chrono::steady_clock::duration delay,
                                    std::function<void()> work) override;

  // Moves both clocks forward and runs every timer that falls due, including timers that the
  // fired work schedules within the advanced span.
  void advance(std::chrono::steady_clock::duration by);
  void setWall(std::chrono::system_clock::time_point wall);
  size_t pendingTimers() const;

 private:
  struct Entry;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_;
  uint64_t nextSeq_ = 0;
  std::multimap<std::pair<std::chrono::steady_clock::time_point, uint64_t>,
                std::shared_ptr<Entry>>
      timers_;
};

}  // namespace tavrin
