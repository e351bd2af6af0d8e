/*
 * Tests a slot that holds one waiting item for a worker: a new item replaces the waiting one while
 * the worker is busy. GatedStage makes this repeatable by stopping the worker inside item 1 until
 * the test opens the gate. A test waits for started before it puts more items, and opens the gate
 * before it drains.
 */
#include "hostcore/latest_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

// A stage whose work on item 1 holds until the test opens the gate, so the test decides when
// the stage is busy.
struct GatedStage {
  // gate comes before gateOpen, which is initialised from it. slot is declared last and so
  // destroyed first, because its worker function uses the other members.
  std::promise<void> started, gate;
  std::shared_future<void> gateOpen = gate.get_future().share();
  std::mutex m;
  std::vector<int> done;
  std::unique_ptr<LatestSlot<int>> slot = std::make_unique<LatestSlot<int>>("test.slot", [this](int& v) {
    if (v == 1) {
      // A promise can be set only once, so a stage can be given item 1 only once.
      started.set_value();
      gateOpen.wait();
    }
    std::lock_guard l(m);
    done.push_back(v);
  });
  std::vector<int> taken() {
    std::lock_guard l(m);
    return done;
  }
};

TEST(LatestSlot, BusyStageWorksOnTheNewestItemOnlyAndAnIdleOneOnEach) {
  GatedStage stage;
  EXPECT_FALSE(stage.slot->put(1));
  // Without this wait, item 1 might still be in the slot, and putting 2 would replace it and
  // return true.
  stage.started.get_future().wait();  // item 1 is being worked on
  EXPECT_FALSE(stage.slot->put(2));
  EXPECT_TRUE(stage.slot->put(3));  // replaces 2
  EXPECT_TRUE(stage.slot->put(4));  // replaces 3
  stage.gate.set_value();
  stage.slot->drain();
  EXPECT_EQ(stage.taken(), (std::vector<int>{1, 4}));
  // 2 and 3 were replaced before the worker got to them; 4 waited and was done.
  EXPECT_EQ(stage.slot->replacedCount(), 2u);
  for (int v : {5, 6, 7}) {
    EXPECT_FALSE(stage.slot->put(v));
    // Emptying the slot before the next put leaves nothing to replace, so put returns false and no
    // item is lost.
    stage.slot->drain();
  }
  EXPECT_EQ(stage.taken(), (std::vector<int>{1, 4, 5, 6, 7}));
}

// discard() touches only the waiting item 2; item 1, already running, finishes.
TEST(LatestSlot, DiscardDropsTheWaitingItemAndDestructionWaitsForTheRunningOne) {
  GatedStage stage;
  stage.slot->put(1);
  stage.started.get_future().wait();
  stage.slot->put(2);
  stage.slot->discard();
  stage.gate.set_value();
  stage.slot->drain();
  EXPECT_EQ(stage.taken(), (std::vector<int>{1}));

  GatedStage closing;
  closing.slot->put(1);
  closing.started.get_future().wait();
  std::atomic<bool> destroyed{false};
  // Destroying the slot blocks until item 1 is done, and only this test opens the gate, so the
  // reset has to happen on another thread or the test would hang.
  std::thread closer([&] {
    closing.slot.reset();
    destroyed = true;
  });
  EXPECT_FALSE(destroyed.load());  // item 1 still runs
  closing.gate.set_value();
  closer.join();
  EXPECT_EQ(closing.taken(), (std::vector<int>{1}));
}

}  // namespace
}  // namespace tavrin
