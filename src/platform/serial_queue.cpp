#include "platform/serial_queue.h"

#include <asio/post.hpp>
#include <pthread.h>

#include <atomic>

namespace tavrin {
namespace {

thread_local const SerialQueue* tCurrentQueue = nullptr;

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
    : name_(std::move(name)), guard_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    tCurrentQueue = this;
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    io_.run();
    tCurrentQueue = nullptr;
  });
}

SerialQueue::~SerialQueue() {
  if (!thread_.joinable()) return;
  if (isCurrent()) {
    io_.stop();
    thread_.detach();
    return;
  }
  // Work posted before this point still runs; pending timers are dropped.
  asio::post(io_, [this] { io_.stop(); });
  thread_.join();
}

void SerialQueue::shutdown() {
  io_.stop();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

std::shared_ptr<Cancelable> SerialQueue::postAfter(std::chrono::steady_clock::duration delay,
                                                   std::function<void()> work) {
  auto item = std::make_shared<TimerItem>(io_);
  item->start(delay, std::move(work));
  return item;
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == this; }

}  // namespace tavrin
