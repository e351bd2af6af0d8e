#pragma once
// A KeyboardMap whose description the test sets, and whose change notice the test fires with
// notifyChange() (on the test's thread).

#include <mutex>

#include "platform/keyboard_map.h"

namespace tavrin {

class FakeKeyboardMap final : public KeyboardMap {
 public:
  std::optional<KeyboardDescription> description;

  std::optional<KeyboardDescription> read() override { return description; }

  // Runs inside watch() before the watch listens: a change made here is not reported, as with
  // a backend whose change lands while it sets up.
  std::function<void()> beforeListening;

  std::unique_ptr<Watch> watch(std::function<void()> onChange) override {
    if (beforeListening) beforeListening();
    auto handle = std::make_unique<Handle>(this);
    std::lock_guard lock(mutex_);
    watchers_.push_back({handle.get(), std::move(onChange)});
    return handle;
  }

  void notifyChange() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : watchers_) calls.push_back(w.second);
    }
    for (auto& c : calls) c();
  }

 private:
  struct Handle final : Watch {
    explicit Handle(FakeKeyboardMap* owner) : owner(owner) {}
    ~Handle() override {
      std::lock_guard lock(owner->mutex_);
      std::erase_if(owner->watchers_, [this](const auto& w) { return w.first == this; });
    }
    FakeKeyboardMap* owner;
  };
  std::mutex mutex_;
  std::vector<std::pair<Handle*, std::function<void()>>> watchers_;
};

}  // namespace tavrin
