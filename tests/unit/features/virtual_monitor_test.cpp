/*
 * Runs a VirtualMonitor against a hand-driven display manager, a fake mirroring backend and a fake
 * clock, and checks which displays it creates, selects, mirrors and removes. A test calls prepare,
 * switchTo or destroy, then releases the manager's pending answers one at a time with finish, so
 * the state between a request and its answer can be examined. Completions made by record append to
 * answers, which exposes both their order and their number. Time moves through clock.advance, so
 * the delayed removal can be checked to the millisecond.
 */
#include "features/virtual_monitor.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_virtual_displays.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Preset = VirtualMonitorPreset;

// A manager whose selections are answered by the test (or at once with `answerAtOnce`).
class FakeManager final : public VirtualDisplayControl {
 public:
  // Empty while no display exists. createRetina fills it, destroy clears it, and apply reports
  // success from it.
  std::optional<uint32_t> id;
  bool failCreate = false;
  bool answerAtOnce = false;
  std::vector<std::string> calls;
  std::vector<Answer> waiting;
  Sizes created, applied;

  std::optional<uint32_t> displayID() const override { return id; }
  std::optional<uint32_t> createRetina(const std::string& name, const Sizes& modes, PointSize select,
                                       SizeMm mm, Answer onReady) override {
    calls.push_back("create " + name + " " + text(select));
    // Returns without keeping onReady, so the callback is never run and the monitor has to answer
    // its own caller.
    if (failCreate) return std::nullopt;
    // Set before answer(), because with answerAtOnce the callback runs inside this call and must
    // already find the display.
    id = 700;
    created = modes;
    answer(std::move(onReady));
    return id;
  }
  bool apply(const Sizes& modes, bool) override {
    applied = modes;
    return id.has_value();
  }
  void selectRetina(int32_t w, int32_t h, Answer onDone) override {
    calls.push_back("select " + text({w, h}));
    answer(std::move(onDone));
  }
  // Logs a removal only if a display existed, so the number of "destroy" entries is the number of
  // real removals. Pending answers stay in `waiting`, which lets a selection finish after its
  // display is gone.
  void destroy() override {
    if (id) calls.push_back("destroy");
    id.reset();
  }
  // Answers the oldest pending selection; `waiting` must not be empty. The entry is moved out and
  // erased before the callback runs, since the callback may start another selection and push onto
  // the same vector.
  void finish(bool ok) {
    auto next = std::move(waiting.front());
    waiting.erase(waiting.begin());
    next(ok);
  }
  static std::string text(PointSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

 private:
  void answer(Answer a) {
    if (answerAtOnce) {
      a(true);
    } else {
      waiting.push_back(std::move(a));
    }
  }
};

class VirtualMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { mirroring->active = {100, 200}; }
  VirtualMonitor::Completion record() {
    // An empty id is recorded as an entry too, so a failure can be told from a completion that
    // never ran.
    return [this](std::optional<uint32_t> id) { answers.push_back(id); };
  }
  void prepare(const Preset& p, bool mirror,
               std::optional<std::vector<PointSize>> sizes = std::nullopt) {
    monitor->prepare(p, mirror, "iPad（Tavrin）", {200, 150}, sizes, record());
  }

  FakeClock clock;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<FakeDisplayMirroring> mirroring = std::make_shared<FakeDisplayMirroring>();
  // Has to stay below manager, mirroring and clock: members are initialised in declaration order
  // and create uses all three.
  std::shared_ptr<VirtualMonitor> monitor = VirtualMonitor::create(manager, mirroring, clock);
  std::vector<std::optional<uint32_t>> answers;
};

TEST(VirtualMonitorPresets, SizesAndFittingToADevice) {
  // Arguments outside the range are pinned for the size: -3 gives 1332x600 and 7 gives the same
  // 1554x700 as 2. The preset still keeps the argument it was given, so the two compare as
  // different.
  EXPECT_EQ(Preset::top(-3).size(), (PointSize{1332, 600}));
  EXPECT_EQ(Preset::top(1).size(), (PointSize{1456, 656}));
  EXPECT_EQ(Preset::top(7).size(), (PointSize{1554, 700}));
  EXPECT_EQ(Preset::cover(true).size(), (PointSize{1400, 600}));
  EXPECT_EQ(Preset::cover(false).size(), (PointSize{600, 1400}));
  EXPECT_EQ(Preset::book().size(), (PointSize{600, 1080}));
  // The largest width and the largest height come from different presets: 1554 from top and 1400
  // from the upright cover.
  EXPECT_EQ(Preset::maxPt(), (PointSize{1554, 1400}));
  EXPECT_FALSE(Preset::top(7) == Preset::top(2));  // equal sizes, different payloads
  EXPECT_TRUE(Preset::flat(1, 2) == Preset::flat(1, 2));

  // The expected sizes are half the pixels, scaled with the same aspect ratio until both sides lie
  // within 600 to 1400. 1080x2400 halves to 540x1200 and grows to 600x1333. 4000x1000 halves to
  // 2000x500, and bringing the width down to 1400 would leave a height of 350, so 1092x984 is
  // expected instead, as it is for a zero side.
  const struct {
    int64_t pw, ph;
    PointSize want;
  } cases[] = {
      {2048, 1536, {1024, 768}}, {1080, 2400, {600, 1333}}, {3000, 3000, {1400, 1400}},
      {2560, 1600, {1280, 800}}, {4000, 1000, {1092, 984}}, {0, 5, {1092, 984}},
      {4294967295, 4294967295, {1400, 1400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph));
    const auto p = Preset::flatFitting(c.pw, c.ph);
    EXPECT_EQ(p.kind, Preset::Kind::flat);
    EXPECT_EQ(p.size(), c.want);
  }
}

TEST_F(VirtualMonitorTest, ModeListsPutThePresetFirstAndRememberNewSizes) {
  // 1456x656 is already one of the seven fixed sizes, so it moves to the front without appearing
  // twice, and the known list stays as it was.
  EXPECT_EQ(monitor->modes(Preset::top(1)),
            (std::vector<PointSize>{{1456, 656}, {1092, 984}, {1332, 600}, {1554, 700}, {600, 1080},
                                    {1400, 600}, {600, 1400}}));
  EXPECT_EQ(monitor->known(), Preset::fixed());
  const auto list = monitor->modes(Preset::flat(1024, 768));
  EXPECT_EQ(list.front(), (PointSize{1024, 768}));
  // The new size in front of the seven fixed ones.
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(monitor->known().back(), (PointSize{1024, 768}));
}

TEST_F(VirtualMonitorTest, PrepareCreatesRegistersAndMirrorsThenDestroyRemoves) {
  prepare(Preset::flat(1180, 820), true, std::vector<PointSize>{{1180, 820}, {820, 1180}});
  EXPECT_EQ(manager->calls, std::vector<std::string>{"create iPad（Tavrin） 1180x820"});
  // A size list given by the caller is used as it is, in place of the fixed sizes.
  EXPECT_EQ(manager->created, (std::vector<PointSize>{{1180, 820}, {820, 1180}}));
  EXPECT_TRUE(answers.empty());  // waits for the selection
  manager->finish(true);
  EXPECT_EQ(answers, (std::vector<std::optional<uint32_t>>{700u}));
  EXPECT_TRUE(monitor->preset() == Preset::flat(1180, 820));
  ASSERT_EQ(mirroring->calls.size(), 1u);
  EXPECT_EQ(mirroring->calls[0], (FakeDisplayMirroring::Call{{100, 200}, 700}));
  EXPECT_EQ(monitor->mirroredDisplays(), (std::vector<uint32_t>{100, 200}));

  // Mirrored: unmirror now, remove two seconds later.
  monitor->destroy();
  EXPECT_EQ(mirroring->calls.back(), (FakeDisplayMirroring::Call{{100, 200}, 0}));
  EXPECT_TRUE(monitor->mirroredDisplays().empty());
  // Checks both sides of the limit: the display is still there at 1999 ms and gone at 2000 ms.
  clock.advance(1999ms);
  EXPECT_TRUE(manager->id);
  clock.advance(1ms);
  EXPECT_FALSE(manager->id);
  EXPECT_TRUE(monitor->known().empty());
  EXPECT_FALSE(monitor->preset());
}

TEST_F(VirtualMonitorTest, FailuresAnswerWithoutADisplay) {
  manager->failCreate = true;
  prepare(Preset::book(), false);
  EXPECT_EQ(answers, (std::vector<std::optional<uint32_t>>{std::nullopt}));
  // No display exists, so the switch is answered at once with no id and never reaches the manager.
  monitor->switchTo(Preset::book(), record());
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1]);

  // A selection that fails at creation keeps the display, without a preset.
  manager->failCreate = false;
  prepare(Preset::book(), false);
  manager->finish(false);
  EXPECT_EQ(answers.back(), 700u);
  EXPECT_FALSE(monitor->preset());
  // Mirroring that cannot complete keeps the previous state.
  mirroring->result = 5;
  // The fake reports the nonzero result 5, so the displays it was asked to mirror must not be
  // listed as mirrored.
  monitor->setMirror(true);
  EXPECT_TRUE(monitor->mirroredDisplays().empty());
  // Only the virtual display active: completed with no targets, nothing mirrored.
  mirroring->result = 0;
  mirroring->active = {700};
  // The virtual display cannot mirror itself, so its own id 700 is left out of the targets and the
  // list becomes empty.
  monitor->setMirror(true);
  EXPECT_EQ(mirroring->calls.back(), (FakeDisplayMirroring::Call{{}, 700}));
  EXPECT_TRUE(monitor->mirroredDisplays().empty());
}

// One selection runs at a time and one request waits behind it. A newer request takes the waiting
// place, and the one it pushes out is answered at once with the current display. Here A runs, B
// waits, C replaces B, and the end of A starts C.
TEST_F(VirtualMonitorTest, FastSwitchesRunTheFirstAndTheLastAndAnswerTheMiddleAtOnce) {
  manager->answerAtOnce = true;
  // Answered at once to get a settled display; the switches that follow are held until finish.
  prepare(Preset::book(), false);
  manager->answerAtOnce = false;
  manager->calls.clear();
  answers.clear();

  std::vector<std::string> order;
  auto answerAs = [&](std::string name) {
    return [&order, name](std::optional<uint32_t> id) { order.push_back(name + (id ? "=id" : "=none")); };
  };
  monitor->switchTo(Preset::flat(1000, 700), answerAs("A"));
  monitor->switchTo(Preset::flat(1100, 700), answerAs("B"));
  EXPECT_TRUE(order.empty());
  monitor->switchTo(Preset::flat(1200, 700), answerAs("C"));
  EXPECT_EQ(order, std::vector<std::string>{"B=id"});
  manager->finish(true);
  EXPECT_EQ(order, (std::vector<std::string>{"B=id", "A=id"}));
  manager->finish(true);
  EXPECT_EQ(order, (std::vector<std::string>{"B=id", "A=id", "C=id"}));
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"select 1000x700", "select 1200x700"}));
  EXPECT_TRUE(monitor->preset() == Preset::flat(1200, 700));
  EXPECT_EQ(manager->applied.front(), (PointSize{1200, 700}));

  // The shape already shown: answered at once, the display untouched.
  monitor->switchTo(Preset::flat(1200, 700), answerAs("D"));
  EXPECT_EQ(order.back(), "D=id");
  EXPECT_EQ(manager->calls.size(), 2u);
}

TEST_F(VirtualMonitorTest, DestroyNowUnmirrorsAndRemovesWithoutWaiting) {
  // Both passes share one fixture, so each must leave the manager with no display and no pending
  // answer.
  for (const bool destroyedBefore : {false, true}) {
    SCOPED_TRACE(destroyedBefore ? "after a delayed destroy" : "mirrored");
    manager->answerAtOnce = true;
    prepare(Preset::book(), true);
    ASSERT_EQ(monitor->mirroredDisplays().size(), 2u);
    manager->answerAtOnce = false;
    monitor->switchTo(Preset::flat(1000, 700), record());
    monitor->switchTo(Preset::flat(1100, 700), record());  // waits
    if (destroyedBefore) monitor->destroy();
    answers.clear();
    monitor->destroyNow();
    EXPECT_FALSE(manager->id);
    EXPECT_EQ(mirroring->calls.back(), (FakeDisplayMirroring::Call{{100, 200}, 0}));
    EXPECT_TRUE(monitor->mirroredDisplays().empty());
    // In the other pass destroy() has already answered the waiting switch, before answers was
    // cleared.
    if (!destroyedBefore) {
      EXPECT_EQ(answers, (std::vector<std::optional<uint32_t>>{std::nullopt}));
    }
    manager->finish(true);  // the switch that ran names no display
    const auto destroys = std::count(manager->calls.begin(), manager->calls.end(), "destroy");
    clock.advance(5s);  // a delayed destroy still pending finds nothing to do
    EXPECT_EQ(std::count(manager->calls.begin(), manager->calls.end(), "destroy"), destroys);
    manager->calls.clear();
  }
}

TEST_F(VirtualMonitorTest, DestroyAnswersWaitingSwitchesWithoutADisplay) {
  manager->answerAtOnce = true;
  prepare(Preset::book(), false);
  manager->answerAtOnce = false;
  answers.clear();
  monitor->switchTo(Preset::flat(1000, 700), record());  // runs
  monitor->switchTo(Preset::flat(1100, 700), record());  // waits
  monitor->destroy();
  // This is the waiting switch. The running one stays unanswered, because its selection is still
  // pending in the manager.
  EXPECT_EQ(answers, (std::vector<std::optional<uint32_t>>{std::nullopt}));

  // A new display, with a switch running and one waiting, before the old switch finishes.
  manager->answerAtOnce = true;
  prepare(Preset::book(), false);
  manager->answerAtOnce = false;
  answers.clear();
  monitor->switchTo(Preset::flat(1200, 700), record());
  monitor->switchTo(Preset::flat(1300, 700), record());
  // The pending selections are 1000x700 from before the destroy and 1200x700 from after it.
  // 1300x700 waits inside the monitor and has not reached the manager.
  ASSERT_EQ(manager->waiting.size(), 2u);
  manager->finish(true);  // the switch from before the destroy names no display...
  EXPECT_EQ(answers, (std::vector<std::optional<uint32_t>>{std::nullopt}));
  EXPECT_EQ(manager->waiting.size(), 1u);  // ...and does not start the waiting one early
  manager->finish(true);
  EXPECT_EQ(answers, (std::vector<std::optional<uint32_t>>{std::nullopt, 700u}));
  EXPECT_EQ(manager->calls.back(), "select 1300x700");
}

TEST_F(VirtualMonitorTest, PrepareWithinTheDelayedDestroyKeepsTheDisplayAndMirrorsAgain) {
  manager->answerAtOnce = true;
  prepare(Preset::book(), true);
  ASSERT_EQ(monitor->mirroredDisplays().size(), 2u);
  monitor->destroy();
  clock.advance(1s);
  prepare(Preset::book(), true);
  // Goes well past the two seconds of the first destroy, whose removal must no longer happen.
  clock.advance(5s);
  EXPECT_TRUE(manager->id);
  EXPECT_EQ(answers.back(), 700u);
  EXPECT_EQ(monitor->mirroredDisplays(), (std::vector<uint32_t>{100, 200}));
  EXPECT_EQ(std::count(manager->calls.begin(), manager->calls.end(), "destroy"), 0);

  // Switching the shape on the same display keeps it and its mirroring.
  prepare(Preset::cover(true), false);
  EXPECT_EQ(manager->calls.back(), "select 1400x600");
  // The last prepare asked for no mirroring, so the mirrored list ends empty although the display
  // stays.
  EXPECT_TRUE(monitor->mirroredDisplays().empty());
}

}  // namespace
}  // namespace tavrin
