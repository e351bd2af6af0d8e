#pragma once
// Injectable time: a clock for durations and wall time, and a timer source for the long timers
// (notices after 30 s, grace periods, 600 s blocks, clean-ups) that tests must drive without
// sleeping. Production code uses SystemClock and QueueTimerSource; tests use the fakes in
// platform/fake/fake_clock.h.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/serial_queue.h"

namespace tavrin {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  // A process-wide instance for objects that are not given a clock.
  static SystemClock& shared();
};

// Schedules work after a delay. Which thread runs the work is the source's contract:
// QueueTimerSource runs it on its queue; the fake runs it inside advance().
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::shared_ptr<Cancelable> after(std::chrono::steady_clock::duration delay,
                                            std::function<void()> work) = 0;
};

class QueueTimerSource final : public TimerSource {
 public:
  explicit QueueTimerSource(SerialQueue& queue) : queue_(queue) {}
  std::shared_ptr<Cancelable> after(std::chrono::steady_clock::duration delay,
                                    std::function<void()> work) override {
    return queue_.postAfter(delay, std::move(work));
  }

 private:
  SerialQueue& queue_;
};

}  // namespace tavrin
