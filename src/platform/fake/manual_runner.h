#pragma once
// A TaskRunner for tests: work posted from any thread waits until the test runs it on its own
// thread, one item (runOne) or everything (drain), so a test decides the order of queues.

#include <deque>
#include <functional>
#include <mutex>

#include "platform/serial_queue.h"

namespace tavrin {

class ManualTaskRunner final : public TaskRunner {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  bool isCurrent() const override { return true; }
  bool runOne() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) return false;
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
    return true;
  }
  size_t drain() {
    size_t ran = 0;
    while (runOne()) ++ran;
    return ran;
  }
  size_t pending() const {
    std::lock_guard lock(mutex_);
    return work_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> work_;
};

}  // namespace tavrin
