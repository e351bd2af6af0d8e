/*
 * Runs the manager against a fake display backend and a fake clock, so a retry happens only when a
 * test advances time. A test creates a display, asks for a size and collects the true or false
 * answers in a vector, while the backend's settings decide whether creation works and whether the
 * size ever shows. A selection is tried at once and then every 500 ms until it shows, is replaced
 * or runs out of tries. The answer is therefore separate from the returned display ID: a display
 * can exist long before its size is confirmed.
 */
#include "hostcore/virtual_display_manager.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_virtual_displays.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class VirtualDisplayManagerTest : public ::testing::Test {
 protected:
  std::optional<uint32_t> create(std::vector<PointSize> modes, PointSize select) {
    return manager->createRetina("Android（Tavrin）", modes, select, {70, 155},
                                 [this](bool ok) { answers.push_back(ok); });
  }
  // The callback keeps a reference to `into`, so the vector must outlive any answer that can still
  // arrive.
  void selectRetina(int32_t w, int32_t h, std::vector<bool>& into) {
    manager->selectRetina(w, h, [&into](bool ok) { into.push_back(ok); });
  }

  // The manager is built from the clock and the backend, so both must be declared before it.
  // Members are destroyed in reverse, so it also goes before them.
  FakeClock clock;
  std::shared_ptr<FakeVirtualDisplayBackend> backend = std::make_shared<FakeVirtualDisplayBackend>();
  std::shared_ptr<VirtualDisplayManager> manager = VirtualDisplayManager::create(backend, clock);
  std::vector<bool> answers;
};

TEST_F(VirtualDisplayManagerTest, CreatesTheDisplayWithItsIdentityModesAndSelectedSize) {
  // Must exist before the display is created, as it returns only what is logged after its
  // construction.
  test::LogCapture log;
  const auto id = create({{600, 1333}, {1333, 600}, {1092, 984}, {900, 599}}, {600, 1333});
  ASSERT_TRUE(id);
  EXPECT_EQ(manager->displayID(), id);
  EXPECT_EQ(backend->identity.name, "Android(Tavrin)");
  EXPECT_EQ(backend->identity.vendorID, 1000u);
  EXPECT_EQ(backend->identity.productID, 0x4B56u);
  EXPECT_EQ(backend->identity.serial, 1u);
  EXPECT_EQ(backend->identity.refreshHz, 60.0);
  EXPECT_EQ(backend->identity.widthMm, 70.0);
  EXPECT_EQ(backend->modes.size(), 4u);
  EXPECT_EQ(backend->current, (PointSize{600, 1333}));
  // One pixel per point: the size shows at once, nothing waits for a timer.
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(clock.pendingTimers(), 0u);
  const auto text = log.text();
  EXPECT_NE(text.find("Retina mode height 599pt < 600pt is not usable on macOS (P0-4)"), std::string::npos);
  // 1333x600 sits exactly on the limit and draws no warning; 900x599 does, yet it is still among
  // the four modes passed on.
  EXPECT_EQ(text.find("height 600pt"), std::string::npos);
  EXPECT_NE(text.find("applySettings=true"), std::string::npos);
  EXPECT_NE(text.find("vendor=1000 product=0x4B56 serial=1 refresh=60Hz"), std::string::npos);

  manager->destroy();
  EXPECT_FALSE(manager->displayID());
  EXPECT_EQ(backend->removes, 1);
}

TEST_F(VirtualDisplayManagerTest, AFailedCreationAnswersNothingAndKeepsTheState) {
  backend->failCreate = true;
  EXPECT_FALSE(create({{1092, 984}}, {1092, 984}));
  // Longer than the 3 seconds a chain can last, so an answer that was merely late would show up.
  clock.advance(10s);
  EXPECT_TRUE(answers.empty());
  EXPECT_FALSE(manager->displayID());
  EXPECT_FALSE(manager->apply({{800, 600}}, true));
}

TEST_F(VirtualDisplayManagerTest, TheRetryChainTriesEveryHalfSecondUntilTheSizeShows) {
  // The tries at 0, 500 and 1000 ms fail and the one at 1500 ms succeeds.
  backend->selectFailures = 3;
  ASSERT_TRUE(create({{1092, 984}}, {1092, 984}));
  EXPECT_TRUE(answers.empty());
  clock.advance(1000ms);
  EXPECT_TRUE(answers.empty());
  clock.advance(500ms);
  EXPECT_EQ(answers, std::vector<bool>{true});

  // A size that never shows: 1 try at once and 6 more, then false.
  backend->sticksAs = PointSize{1092, 984};
  ASSERT_TRUE(manager->apply({{1400, 600}}, true));
  std::vector<bool> done;
  selectRetina(1400, 600, done);
  // By now the immediate try and five retries have failed. The sixth retry, at 3000 ms, is the
  // last: it answers false in the same step and leaves no timer behind.
  clock.advance(2500ms);
  EXPECT_TRUE(done.empty());
  const int before = backend->selects;
  clock.advance(500ms);
  EXPECT_EQ(done, std::vector<bool>{false});
  EXPECT_EQ(backend->selects, before + 1);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(VirtualDisplayManagerTest, ANewerSelectionEndsTheOlderChainWithFalse) {
  ASSERT_TRUE(create({{1092, 984}, {1400, 600}, {600, 1400}}, {1092, 984}));
  std::vector<bool> first, second;
  backend->selectFailures = 100;
  selectRetina(1400, 600, first);
  clock.advance(100ms);
  selectRetina(600, 1400, second);
  // The clock reaches 500 ms, where the older chain is due; the newer one started at 100 ms and is
  // next due at 600 ms, so it has not answered yet.
  clock.advance(400ms);  // the older chain's next step
  EXPECT_EQ(first, std::vector<bool>{false});
  EXPECT_TRUE(second.empty());
  backend->selectFailures = 0;
  clock.advance(500ms);
  EXPECT_EQ(second, std::vector<bool>{true});
  EXPECT_EQ(backend->current, (PointSize{600, 1400}));
}

TEST_F(VirtualDisplayManagerTest, DestroyOrReleaseWhileAChainWaits) {
  ASSERT_TRUE(create({{1092, 984}, {1400, 600}}, {1092, 984}));
  backend->selectFailures = 100;
  std::vector<bool> done;
  selectRetina(1400, 600, done);
  {
    test::LogCapture log;
    // Destroying does not cut the chain short: it runs its full 3 seconds, answers false once, and
    // does not log the missing display as a size that was not found.
    manager->destroy();
    clock.advance(2500ms);
    EXPECT_TRUE(done.empty());
    clock.advance(500ms);
    EXPECT_EQ(done, std::vector<bool>{false});
    EXPECT_EQ(log.text().find("not found"), std::string::npos);
  }

  ASSERT_TRUE(create({{1092, 984}, {1400, 600}}, {1092, 984}));
  std::vector<bool> orphan;
  selectRetina(1400, 600, orphan);
  const int removesBefore = backend->removes;
  // This is the test's only owning reference. The display must go at once, so a waiting timer may
  // not keep the manager alive.
  manager.reset();  // the host quits: the display goes, no callback comes
  EXPECT_EQ(backend->removes, removesBefore + 1);
  clock.advance(10s);
  EXPECT_TRUE(orphan.empty());
}

TEST_F(VirtualDisplayManagerTest, SizesBeyondTheServersLimitKeepTheirShape) {
  // 4000x1000 is scaled by 3000/4000 to 3000x750, and reaching that reduced size counts as
  // success.
  backend->max = {3000, 2000};
  ASSERT_TRUE(create({{4000, 1000}, {1000, 1000}}, {4000, 1000}));
  EXPECT_EQ(backend->current, (PointSize{3000, 750}));
  EXPECT_EQ(answers, std::vector<bool>{true});
  std::vector<bool> done;
  selectRetina(1000, 1000, done);
  EXPECT_EQ(done, std::vector<bool>{true});

  // The tighter side sets the scale for both: 5000 to 2500 halves 100 to 50. Sizes that fit are
  // not enlarged, sides of zero or less become 1, and the largest 32-bit sides must not overflow
  // on the way.
  const struct {
    PointSize size, limit, want;
  } cases[] = {
      {{1092, 984}, {16384, 16384}, {1092, 984}},
      {{20000, 10000}, {16384, 16384}, {16384, 8192}},
      {{100, 5000}, {16384, 2500}, {50, 2500}},
      {{0, -4}, {100, 100}, {1, 1}},
      {{2147483647, 2147483647}, {16384, 16384}, {16384, 16384}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VirtualDisplayManager::fitted(c.size, c.limit), c.want) << c.size.width << "x" << c.size.height;
}

TEST(VirtualDisplayManagerNames, TheServerGetsPrintableAsciiOnly) {
  // Full-width parentheses become ASCII ones; other characters outside printable ASCII are
  // dropped. If nothing but spaces is left the name is "Virtual", and long names are cut to 64
  // characters.
  const std::pair<std::string, std::string> cases[] = {
      {"iPad（Tavrin）", "iPad(Tavrin)"},
      {"Fold7（Tavrin）", "Fold7(Tavrin)"},
      {"a\nb\x01;$(rm -rf)", "ab;$(rm -rf)"},
      {"タブレット", "Virtual"},
      {"  ", "Virtual"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"\xEF\xBC", "Virtual"},  // a cut-off character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(VirtualDisplayManager::serverName(in), want) << in;
}

}  // namespace
}  // namespace tavrin
