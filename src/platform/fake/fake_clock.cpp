/*
 * Keeps a steady and a wall time that advance() moves together, plus the pending timers sorted by
 * deadline. Scheduled work waits in timers_ until advance() reaches it; cancelling just marks the
 * entry, which is skipped when due.
 */
#include "platform/fake/fake_clock.h"

#include <atomic>

namespace tavrin {

struct FakeClock::Entry final : Cancelable {
  std::function<void()> work;
  // Atomic because cancel() does not take the clock's mutex.
  std::atomic<bool> cancelled{false};
  void cancel() override { cancelled.store(true); }
};

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::shared_ptr<Cancelable> FakeClock::after(std::chrono::steady_clock::duration delay,
                                             std::function<void()> work) {
  auto entry = std::make_shared<Entry>();
  entry->work = std::move(work);
  std::lock_guard lock(mutex_);
  // The sequence number makes timers with equal deadlines run in the order they were scheduled.
  timers_.emplace(std::make_pair(now_ + delay, nextSeq_++), entry);
  return entry;
}

void FakeClock::advance(std::chrono::steady_clock::duration by) {
  std::unique_lock lock(mutex_);
  const auto target = now_ + by;
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > target) break;
    auto entry = it->second;
    const auto due = it->first.first;
    timers_.erase(it);
    // Time stops at each deadline: advancing 10 s with timers at 3 s and 7 s runs them at 3 and 7.
    // An overdue timer does not turn time back.
    if (due > now_) {
      wall_ += due - now_;
      now_ = due;
    }
    if (entry->cancelled.load()) continue;
    // Unlocked so the work can call now() or after(); the loop then starts again at the earliest
    // timer.
    lock.unlock();
    entry->work();
    lock.lock();
  }
  wall_ += target - now_;
  now_ = target;
}

void FakeClock::setWall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

size_t FakeClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, entry] : timers_) n += entry->cancelled.load() ? 0 : 1;
  return n;
}

}  // namespace tavrin
