/*
 * Checks how a sleeping display is woken: user activity is declared, then the display is polled
 * until it is awake or the timeout has passed. The fixture puts fakes in place of the display, the
 * activity call and the clock, so no test waits in real time. The outcome is read from the return
 * value, the number of sleeps and the captured log text.
 */
#include "hostcore/display_wake.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_display_power.h"

namespace tavrin {
namespace {

class DisplayWakeTest : public testing::Test {
 protected:
  std::shared_ptr<FakeDisplayPower> power = std::make_shared<FakeDisplayPower>();
  std::shared_ptr<FakeUserActivity> activity = std::make_shared<FakeUserActivity>();
  FakeClock clock;
  int sleeps = 0;
  // The injected sleep advances the fake clock by the time asked for. Without that the timeout
  // would never be reached and a display that stays asleep would be polled forever.
  DisplayWake wake{power, activity, clock, [this](std::chrono::milliseconds ms) {
                     ++sleeps;
                     clock.advance(ms);
                   }};
  test::LogCapture log;
};

TEST_F(DisplayWakeTest, AwakeDisplayReturnsAtOnceButStillDeclaresActivity) {
  EXPECT_TRUE(wake.wake(DisplayWake::kReasonLockedConnect, 10));
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(power->wakeRequests, 1);
  ASSERT_EQ(activity->reasons.size(), 1u);
  EXPECT_EQ(activity->reasons[0], "Tavrin Host：ロック中に接続");
  EXPECT_EQ(log.text().find("display wake"), std::string::npos);
}

TEST_F(DisplayWakeTest, WakingDuringTheWaitReturnsAtTheNextTest) {
  power->asleep = true;
  power->wakesAfterChecks = 5;
  EXPECT_TRUE(wake.wake(DisplayWake::kReasonUnlock, 10));
  // Five sleeps for the 0.5 s in the log make one poll every 100 ms.
  EXPECT_EQ(sleeps, 5);
  EXPECT_NE(log.text().find("display wake: asleep → awake in 0.5 s"), std::string::npos)
      << log.text();
}

TEST_F(DisplayWakeTest, StillAsleepAfterTheTimeoutMeasuredOnTheSteadyClock) {
  power->asleep = true;
  EXPECT_FALSE(wake.wake(DisplayWake::kReasonUnlock, 2));
  // 2 s in steps of 100 ms is 20 sleeps.
  EXPECT_EQ(sleeps, 20);
  EXPECT_NE(log.text().find("display wake: asleep → still asleep in 2.0 s"), std::string::npos);
  // Wall-clock jumps play no part: the fake's wall clock never moved.
}

TEST_F(DisplayWakeTest, ZeroTimeoutReadsOnceMore) {
  power->asleep = true;
  EXPECT_FALSE(wake.wake(DisplayWake::kReasonUnlock, 0));
  EXPECT_EQ(sleeps, 0);
  EXPECT_NE(log.text().find("still asleep in 0.0 s"), std::string::npos);
}

TEST_F(DisplayWakeTest, FailedActivityDeclarationIsWarnedAndTheWaitGoesOn) {
  activity->failure = "org.freedesktop.DBus.Error.ServiceUnknown";
  power->asleep = true;
  power->wakesAfterChecks = 1;
  // One failed declaration must not end the attempt: the display still wakes during the polling,
  // so the result is true.
  EXPECT_TRUE(wake.wake(DisplayWake::kReasonUnlock, 10));
  EXPECT_NE(log.text().find("[WARN] display wake: declare user activity failed "
                            "(org.freedesktop.DBus.Error.ServiceUnknown)"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin
