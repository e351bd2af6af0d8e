#pragma once
// A pipeline stage that only ever works on the newest item: one worker thread takes items one
// at a time, and an item handed in while the worker is busy waits in a single slot, where a
// newer item replaces it. Nothing queues behind the slot, so a stage that cannot keep up drops
// items (the rate falls) instead of falling behind (the delay stays at most one item).
//
// Threads: put() and drain() may come from any thread except the worker; the work runs on the
// worker, one item at a time, in the order the surviving items were put. The destructor drops
// a waiting item, waits for the one in progress and joins the worker.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrin {

template <typename T>
class LatestSlot {
 public:
  LatestSlot(std::string threadName, std::function<void(T&)> work) : work_(std::move(work)) {
    worker_ = std::thread([this, name = std::move(threadName)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run();
    });
  }
  ~LatestSlot() {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
      waiting_.reset();
    }
    changed_.notify_all();
    worker_.join();
  }
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  // Leaves `item` for the worker; true when it replaced an item that was still waiting.
  bool put(T item) {
    bool replaced;
    {
      std::lock_guard l(mutex_);
      replaced = waiting_.has_value();
      if (replaced) ++replacedCount_;
      waiting_ = std::move(item);
    }
    changed_.notify_all();
    return replaced;
  }

  // Drops the waiting item, if any (the one in progress finishes).
  void discard() {
    std::lock_guard l(mutex_);
    waiting_.reset();
  }

  // Returns once nothing waits and nothing runs.
  void drain() {
    std::unique_lock l(mutex_);
    changed_.wait(l, [&] { return !waiting_ && !busy_; });
  }

  bool isWorker() const { return std::this_thread::get_id() == worker_.get_id(); }

  // How many waiting items a newer one replaced.
  uint64_t replacedCount() const {
    std::lock_guard l(mutex_);
    return replacedCount_;
  }

 private:
  void run() {
    std::unique_lock l(mutex_);
    while (true) {
      changed_.wait(l, [&] { return stopping_ || waiting_.has_value(); });
      if (stopping_) return;
      T item = std::move(*waiting_);
      waiting_.reset();
      busy_ = true;
      l.unlock();
      work_(item);
      l.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::function<void(T&)> work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  uint64_t replacedCount_ = 0;
  std::thread worker_;  // last: starts once the fields above exist
};

}  // namespace tavrin
