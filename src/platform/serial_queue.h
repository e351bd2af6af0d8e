#pragma once
// A named serial queue: one thread running one asio::io_context. Work posted to it runs in
// order, one item at a time. Objects that "live on" a queue touch their state only from work
// running on it; other threads reach them by posting.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace tavrin {

// A cancellable pending item. Cancel may be called from any thread; once it returns on the
// owning queue the work will not run. Dropping the handle does not cancel.
class Cancelable {
 public:
  virtual ~Cancelable() = default;
  virtual void cancel() = 0;
};

// Somewhere work can be posted to run later, in order: a serial queue, or the application's
// main (GUI) thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> work) = 0;
  virtual bool isCurrent() const = 0;
};

class SerialQueue final : public TaskRunner {
 public:
  explicit SerialQueue(std::string name);
  // Stops the thread after the work already queued; work posted later is dropped.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }

  // Work posted after the queue has stopped (shutdown(), or destruction from its own work) is
  // released at once without running; work still queued when it stops is released unrun on the
  // queue's thread. Either way whatever the work holds (a promise, a reply) is let go.
  void post(std::function<void()> work) override;
  // Runs `work` after `delay` unless the returned handle is cancelled first or the queue stops.
  std::shared_ptr<Cancelable> postAfter(std::chrono::steady_clock::duration delay,
                                        std::function<void()> work);
  bool isCurrent() const override;

  // Runs `work` on the queue and waits for its result; runs it inline when already on the
  // queue, so a queue never waits for itself. When the queue stops before the work runs, the
  // work is dropped and sync throws std::future_error (broken_promise) instead of waiting.
  template <typename F>
  auto sync(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (isCurrent()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto result = task->get_future();
    // The queue holds the only reference: dropping the item unrun breaks the promise.
    post([task = std::move(task)] { (*task)(); });
    return result.get();
  }

  // True once shutdown() ran or the queue was destroyed by its own work.
  bool isStopped() const;

  // The io_context that sockets and timers living on this queue use.
  asio::io_context& context();

  // Stops the queue after the current item (pending work is dropped unrun) and joins its
  // thread. Idempotent.
  void shutdown();

  // The io_context, shared by the queue object and its thread, so a queue may be destroyed
  // from its own work (the thread then ends after the current work item and releases the
  // io_context itself). Timers and sockets of a queue must not outlive it.
  struct State;

 private:
  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavrin
