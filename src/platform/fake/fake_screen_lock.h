#pragma once
// Screen lock doubles. FakeLockSource is the desktop's lock state: setLocked() changes it and
// tells the watchers; a lock counts for lockedSince() only when it came after the mark (a
// screen that was locked, or a saver that was on, before the mark proves nothing), and while it
// lasts. FakeScreenLocker answers every request at once, on the caller's thread: with `failure`
// when set, else taken, and then locks the source unless `lockScreenListens` is false.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/screen_lock.h"

namespace tavrin {

class FakeLockSource final : public LockStateSource {
 public:
  void setLocked(bool locked) {
    std::map<int, std::function<void(bool)>> watchers;
    {
      std::lock_guard lock(mutex_);
      if (locked == locked_) return;
      locked_ = locked;
      if (locked) ++lockings_;
      watchers = watchers_;
    }
    for (const auto& [id, onChange] : watchers) onChange(locked);
  }

  bool isLocked() override {
    std::lock_guard lock(mutex_);
    return locked_;
  }
  std::unique_ptr<Watch> watch(std::function<void(bool)> onChange) override {
    std::lock_guard lock(mutex_);
    watchers_[++lastWatcher_] = std::move(onChange);
    return std::make_unique<FakeWatch>(this, lastWatcher_);
  }
  uint64_t mark() override {
    std::lock_guard lock(mutex_);
    return lockings_;
  }
  bool lockedSince(uint64_t mark, bool fresh) override {
    if (fresh) ++freshReads;
    std::lock_guard lock(mutex_);
    return locked_ && lockings_ > mark;
  }

  std::atomic<int> freshReads{0};

 private:
  struct FakeWatch final : Watch {
    FakeWatch(FakeLockSource* source, int id) : source(source), id(id) {}
    ~FakeWatch() override {
      std::lock_guard lock(source->mutex_);
      source->watchers_.erase(id);
    }
    FakeLockSource* source;
    int id;
  };

  std::mutex mutex_;
  bool locked_ = false;
  uint64_t lockings_ = 0;
  std::map<int, std::function<void(bool)>> watchers_;
  int lastWatcher_ = 0;
};

class FakeScreenLocker final : public ScreenLocker {
 public:
  explicit FakeScreenLocker(std::shared_ptr<FakeLockSource> state) : state_(std::move(state)) {}

  void lock(std::function<void(Result)> done) override {
    ++locks;
    if (!failure.empty()) {
      done({"", failure});
      return;
    }
    done({"fake", ""});
    if (lockScreenListens) state_->setLocked(true);
  }

  std::atomic<int> locks{0};
  std::string failure;
  std::atomic<bool> lockScreenListens{true};

 private:
  std::shared_ptr<FakeLockSource> state_;
};

}  // namespace tavrin
