#include "platform/serial_queue.h"

#include <asio/post.hpp>
#include <pthread.h>

#include <atomic>

namespace tavrin {

struct SerialQueue::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
};

namespace {

thread_local const SerialQueue::State* tCurrentQueue = nullptr;

class TimerItem final : public Cancelable, public std::enable_shared_from_this<TimerItem> {
 public:
  explicit TimerItem(asio::io_context& io) : timer_(io) {}

  void start(std::chrono::steady_clock::duration delay, std::function<void()> work) {
    timer_.expires_after(delay);
    work_ = std::move(work);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->cancelled_.load()) return;
      auto work = std::move(self->work_);
      if (work) work();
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

 private:
  asio::steady_timer timer_;
  std::function<void()> work_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

SerialQueue::SerialQueue(std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, threadName = name_.substr(0, 15)] {
    tCurrentQueue = state.get();
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), threadName.c_str());
    state->io.run();
    tCurrentQueue = nullptr;
  });
}

SerialQueue::~SerialQueue() {
  if (!thread_.joinable()) return;
  if (isCurrent()) {
    // Destroyed by its own work: the thread finishes that work item, then ends and releases
    // the io_context it shares with this object.
    state_->io.stop();
    thread_.detach();
    return;
  }
  // Work posted before this point still runs; pending timers are dropped.
  asio::post(state_->io, [state = state_.get()] { state->io.stop(); });
  thread_.join();
}

void SerialQueue::shutdown() {
  state_->io.stop();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::post(std::function<void()> work) { asio::post(state_->io, std::move(work)); }

std::shared_ptr<Cancelable> SerialQueue::postAfter(std::chrono::steady_clock::duration delay,
                                                   std::function<void()> work) {
  auto item = std::make_shared<TimerItem>(state_->io);
  item->start(delay, std::move(work));
  return item;
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == state_.get(); }

asio::io_context& SerialQueue::context() { return state_->io; }

}  // namespace tavrin
