#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsPostedWorkInOrderOnItsOwnThread) {
  SerialQueue queue("test.order");
  std::vector<int> seen;
  std::promise<void> done;
  std::thread::id worker;
  for (int i = 0; i < 1000; ++i) {
    queue.post([&, i] {
      seen.push_back(i);
      worker = std::this_thread::get_id();
      EXPECT_TRUE(queue.isCurrent());
    });
  }
  queue.post([&] { done.set_value(); });
  done.get_future().wait();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncReturnsValueAndRunsInlineOnItsOwnQueue) {
  SerialQueue queue("test.sync");
  EXPECT_EQ(queue.sync([] { return 42; }), 42);
  // A sync from the queue itself would deadlock if it were posted; it must run inline.
  int nested = queue.sync([&] { return queue.sync([&] { return queue.isCurrent() ? 7 : 0; }); });
  EXPECT_EQ(nested, 7);
  // sync waits for work posted before it.
  std::atomic<int> counter{0};
  for (int i = 0; i < 100; ++i) queue.post([&] { counter++; });
  EXPECT_EQ(queue.sync([&] { return counter.load(); }), 100);
}

TEST(SerialQueue, SyncPropagatesExceptions) {
  SerialQueue queue("test.throw");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(SerialQueue, DelayedWorkRunsInDeadlineOrderAndCancelStopsIt) {
  SerialQueue queue("test.after");
  std::mutex m;
  std::vector<std::string> seen;
  auto record = [&](std::string s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
  };
  auto late = queue.postAfter(60ms, [&] { record("late"); });
  auto cancelled = queue.postAfter(20ms, [&] { record("cancelled"); });
  auto early = queue.postAfter(10ms, [&] { record("early"); });
  cancelled->cancel();
  std::promise<void> done;
  queue.postAfter(100ms, [&] { done.set_value(); });
  done.get_future().wait();
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "late"}));
}

TEST(SerialQueue, CancelFromTheQueueItselfBeforeTheDeadline) {
  SerialQueue queue("test.cancel");
  std::atomic<bool> fired{false};
  auto timer = queue.postAfter(30ms, [&] { fired = true; });
  queue.sync([&] { timer->cancel(); });
  std::promise<void> done;
  queue.postAfter(60ms, [&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_FALSE(fired.load());
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndDropsPendingTimers) {
  std::atomic<int> ran{0};
  std::atomic<bool> timerFired{false};
  {
    SerialQueue queue("test.dtor");
    queue.post([&] {
      std::this_thread::sleep_for(5ms);
      ran++;
    });
    queue.post([&] { ran++; });
    queue.postAfter(std::chrono::hours(1), [&] { timerFired = true; });
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(timerFired.load());
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(SerialQueue, MayBeDestroyedByItsOwnWork) {
  // An owner released by the last work item on its own queue (a weak pointer locked there).
  struct Owner {
    SerialQueue queue{"test.self"};
    std::vector<int> data = std::vector<int>(1000, 7);
  };
  for (int i = 0; i < 50; ++i) {
    auto owner = std::make_shared<Owner>();
    std::promise<void> done;
    std::weak_ptr<Owner> weak = owner;
    owner->queue.post([&, keep = owner]() mutable {
      keep.reset();  // not the last reference yet
    });
    owner->queue.sync([] {});
    owner->queue.post([&done, last = std::move(owner)]() mutable {
      EXPECT_EQ(last->data.size(), 1000u);
      last.reset();  // the queue is destroyed here, on its own thread
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Runs `call` on a thread of its own; a call that has not returned after a minute is taken to
// wait for ever (the thread is left behind so the test reports instead of hanging).
bool returns(std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

bool isBroken(std::future<void>& f) {
  try {
    f.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

TEST(SerialQueue, WorkForAStoppedQueueIsReleasedUnrunAndNoWaiterWaitsForEver) {
  struct Case {
    const char* name;
    // Stops `queue`, then queues work that holds `reply` (or queues it, then stops).
    std::function<void(SerialQueue&, std::shared_ptr<std::promise<void>>)> stopAndPost;
  } cases[] = {
      {"posted after shutdown",
       [](SerialQueue& q, auto reply) {
         q.shutdown();
         q.post([reply] { reply->set_value(); });
       }},
      {"queued behind the item that stops the queue",
       [](SerialQueue& q, auto reply) {
         std::promise<void> release;
         auto released = release.get_future().share();
         q.post([&q, released] {
           released.wait();
           q.shutdown();
         });
         q.post([reply] { reply->set_value(); });
         release.set_value();
         while (!q.isStopped()) std::this_thread::yield();
       }},
      {"delayed work of a queue that stops",
       [](SerialQueue& q, auto reply) {
         q.postAfter(std::chrono::hours(1), [reply] { reply->set_value(); });
         q.shutdown();
       }},
      {"delayed work posted after shutdown",
       [](SerialQueue& q, auto reply) {
         q.shutdown();
         q.postAfter(std::chrono::milliseconds(0), [reply] { reply->set_value(); });
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_unique<SerialQueue>("test.stopped");
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    c.stopAndPost(*queue, reply);
    reply.reset();
    ASSERT_TRUE(returns([&] { EXPECT_TRUE(isBroken(answered)); }));
    // A sync on the stopped queue answers at once with an error.
    ASSERT_TRUE(returns([&] { EXPECT_THROW(queue->sync([] { return 1; }), std::future_error); }));
    ASSERT_TRUE(returns([&] { queue.reset(); }));
  }
}

}  // namespace
}  // namespace tavrin
