#include "platform/serial_queue.h"

#include <asio/post.hpp>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace tavrin {

namespace {
class TimerItem;
}

struct SerialQueue::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  // Work posted and not yet run, in order; asio holds one plain wake-up per item. Kept here
  // rather than in asio so that a stopped queue can release it without running anything else.
  // `mutex` orders a post against the stop: work is either queued before the queue stops (and
  // released unrun by the drain) or refused by post().
  std::mutex mutex;
  bool stopped = false;
  std::deque<std::function<void()>> pending;
  // Delayed work still waiting for its deadline; each is kept alive by its own pending wait.
  std::unordered_set<TimerItem*> timers;

  // Marks the queue stopped; the running work loop ends after the current item.
  void stop() {
    {
      std::lock_guard l(mutex);
      stopped = true;
    }
    io.stop();
  }

  bool isStopped() {
    std::lock_guard l(mutex);
    return stopped;
  }

  void runNext();
  void drain();
};

namespace {

thread_local const SerialQueue::State* tCurrentQueue = nullptr;

class TimerItem final : public Cancelable, public std::enable_shared_from_this<TimerItem> {
 public:
  TimerItem(SerialQueue::State& state, asio::io_context& io) : state_(state), timer_(io) {}

  // On a stopped queue the work is released at once and never runs.
  void start(std::chrono::steady_clock::duration delay, std::function<void()> work) {
    // Set before the item is registered: from then on the drain may release it.
    work_ = std::move(work);
    bool registered = false;
    {
      std::lock_guard l(state_.mutex);
      if (!state_.stopped) registered = state_.timers.insert(this).second;
    }
    if (!registered) {
      work_ = nullptr;
      return;
    }
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      {
        std::lock_guard l(self->state_.mutex);
        self->state_.timers.erase(self.get());
      }
      auto work = std::move(self->work_);
      if (ec || self->cancelled_.load() || !work) return;
      work();
    });
  }

  void cancel() override {
    cancelled_.store(true);
    // The timer itself belongs to the queue's thread; the flag is what stops the work.
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->timer_.cancel();
      self->work_ = nullptr;
    });
  }

  // On the queue's thread, once it has stopped: the work will never run.
  void releaseWork() { work_ = nullptr; }

 private:
  SerialQueue::State& state_;
  asio::steady_timer timer_;
  std::function<void()> work_;
  std::atomic<bool> cancelled_{false};
};

void runQueue(const std::shared_ptr<SerialQueue::State>& state) {
  tCurrentQueue = state.get();
  state->io.run();
  state->drain();
  tCurrentQueue = nullptr;
}

}  // namespace

void SerialQueue::State::runNext() {
  std::function<void()> work;
  {
    std::lock_guard l(mutex);
    if (stopped || pending.empty()) return;
    work = std::move(pending.front());
    pending.pop_front();
  }
  work();
}

// On the queue's thread once its work loop has ended: whatever is still queued or waiting for
// a deadline is released without running, so that nobody waiting for it (a sync, a promise
// held by the work) waits for ever. The captures are destroyed here, outside the lock.
void SerialQueue::State::drain() {
  std::deque<std::function<void()>> unrun;
  std::unordered_set<TimerItem*> waiting;
  {
    std::lock_guard l(mutex);
    unrun.swap(pending);
    waiting.swap(timers);
  }
  for (TimerItem* timer : waiting) timer->releaseWork();
  unrun.clear();
}

SerialQueue::SerialQueue(std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, threadName = name_.substr(0, 15)] {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), threadName.c_str());
    runQueue(state);
  });
}

SerialQueue::~SerialQueue() {
  if (!thread_.joinable()) return;
  if (isCurrent()) {
    // Destroyed by its own work: the thread finishes that work item, then releases the rest,
    // ends and releases the io_context it shares with this object.
    state_->stop();
    thread_.detach();
    return;
  }
  // Work posted before this point still runs; pending timers and later work are dropped.
  asio::post(state_->io, [state = state_.get()] { state->stop(); });
  thread_.join();
}

void SerialQueue::shutdown() {
  state_->stop();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::post(std::function<void()> work) {
  // The state is held until the wake-up below has been signalled: the queue's thread may run
  // this work, destroy the queue with it and release the io_context before asio::post returns.
  std::shared_ptr<State> state = state_;
  std::unique_lock l(state->mutex);
  if (state->stopped) {
    l.unlock();
    return;  // `work` is released here, outside the lock.
  }
  state->pending.push_back(std::move(work));
  asio::post(state->io, [raw = state.get()] { raw->runNext(); });
}

std::shared_ptr<Cancelable> SerialQueue::postAfter(std::chrono::steady_clock::duration delay,
                                                   std::function<void()> work) {
  auto item = std::make_shared<TimerItem>(*state_, state_->io);
  item->start(delay, std::move(work));
  return item;
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == state_.get(); }

bool SerialQueue::isStopped() const { return state_->isStopped(); }

asio::io_context& SerialQueue::context() { return state_->io; }

}  // namespace tavrin
