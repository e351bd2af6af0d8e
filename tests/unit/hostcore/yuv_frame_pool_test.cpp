#include "hostcore/yuv_frame_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(YuvFramePool, AFrameLetGoIsHandedOutAgainAndOneHeldIsNot) {
  YuvFramePool pool;
  auto first = pool.take(64, 32, PixelLayout::nv12);
  const YuvFrame* memory = first.get();
  auto second = pool.take(64, 32, PixelLayout::nv12);
  EXPECT_NE(second.get(), memory) << "a frame still held is never handed out";
  first.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
  auto third = pool.take(64, 32, PixelLayout::nv12);
  EXPECT_EQ(third.get(), memory) << "the frame let go comes back";
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ(third->width(), 64);
  EXPECT_EQ(third->height(), 32);
  EXPECT_EQ(third->layout(), PixelLayout::nv12);
}

// The same memory under a new owner: a consumer that remembers the last picture weakly sees
// the earlier one gone and the new one as another picture.
TEST(YuvFramePool, AFrameHandedOutAgainHasANewOwner) {
  YuvFramePool pool;
  auto first = pool.take(64, 32, PixelLayout::nv12);
  std::weak_ptr<YuvFrame> remembered = first;
  const YuvFrame* memory = first.get();
  first.reset();
  auto again = pool.take(64, 32, PixelLayout::nv12);
  ASSERT_EQ(again.get(), memory);
  EXPECT_TRUE(remembered.expired());
  EXPECT_TRUE(remembered.owner_before(again) || again.owner_before(remembered));
}

TEST(YuvFramePool, KeepsAtMostItsLimit) {
  YuvFramePool pool(2);
  std::vector<std::shared_ptr<YuvFrame>> out;
  for (int i = 0; i < 5; ++i) out.push_back(pool.take(64, 32, PixelLayout::i420));
  out.clear();
  EXPECT_EQ(pool.idleCount(), 2u);
}

// A change of size or layout frees what was kept, and frames of the old format are freed as
// they come back; a frame of the new format is kept.
TEST(YuvFramePool, AChangeOfFormatDropsTheFramesOfTheOldOne) {
  struct Case {
    const char* name;
    int width, height;
    PixelLayout layout;
  } cases[] = {{"wider", 96, 32, PixelLayout::nv12},
               {"taller", 64, 48, PixelLayout::nv12},
               {"other layout", 64, 32, PixelLayout::i420}};
  for (const Case& c : cases) {
    YuvFramePool pool;
    auto held = pool.take(64, 32, PixelLayout::nv12);
    pool.take(64, 32, PixelLayout::nv12).reset();
    ASSERT_EQ(pool.idleCount(), 1u) << c.name;
    auto changed = pool.take(c.width, c.height, c.layout);
    EXPECT_EQ(pool.idleCount(), 0u) << c.name;
    EXPECT_EQ(changed->width(), c.width) << c.name;
    EXPECT_EQ(changed->height(), c.height) << c.name;
    EXPECT_EQ(changed->layout(), c.layout) << c.name;
    held.reset();
    EXPECT_EQ(pool.idleCount(), 0u) << c.name << ": a frame of the old format is not kept";
    changed.reset();
    EXPECT_EQ(pool.idleCount(), 1u) << c.name;
  }
}

// Frames outliving their pool are freed when let go (the checked build sees a leak or a use of
// the gone pool).
TEST(YuvFramePool, FramesLetGoAfterThePoolIsGoneAreFreed) {
  std::shared_ptr<YuvFrame> survivor;
  {
    YuvFramePool pool;
    survivor = pool.take(64, 32, PixelLayout::nv12);
    pool.take(64, 32, PixelLayout::nv12).reset();
  }
  survivor->fill(16, 128, 128);
  std::thread([frame = std::move(survivor)]() mutable { frame.reset(); }).join();
}

// The producer takes frames on one thread and consumers let them go on three others, as the
// encoder, the still refinement and the repeats do: no frame is ever handed out while a
// consumer holds it, and the pool keeps no more than its limit.
TEST(YuvFramePool, FramesLetGoOnOtherThreadsAreNeverHandedOutWhileHeld) {
  constexpr int kFrames = 3000;
  constexpr int kConsumers = 3;
  YuvFramePool pool;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<YuvFrame>> queue;
  std::set<const YuvFrame*> held;
  bool done = false;
  int handedOutTwice = 0;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&] {
      while (true) {
        std::shared_ptr<YuvFrame> frame;
        {
          std::unique_lock l(m);
          cv.wait(l, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          frame = std::move(queue.front());
          queue.pop_front();
          cv.notify_all();
        }
        const uint8_t mark = frame->y()[0];
        frame->y()[1] = mark;  // the consumer reads and writes what it holds
        {
          std::lock_guard l(m);
          held.erase(frame.get());
        }
        frame.reset();
      }
    });
  for (int i = 0; i < kFrames; ++i) {
    auto frame = pool.take(64, 32, PixelLayout::nv12);
    frame->y()[0] = uint8_t(i);
    std::unique_lock l(m);
    if (!held.insert(frame.get()).second) ++handedOutTwice;
    cv.wait(l, [&] { return queue.size() < 4; });
    queue.push_back(std::move(frame));
    cv.notify_all();
  }
  {
    std::lock_guard l(m);
    done = true;
    cv.notify_all();
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(handedOutTwice, 0);
  EXPECT_LE(pool.idleCount(), YuvFramePool::kDefaultMaxIdle);
}

}  // namespace
}  // namespace tavrin
