#include <gtest/gtest.h>

#include <vector>

#include "rtc/encoder_rate_policy.h"

namespace tavrin {
namespace {

using Ms = std::chrono::milliseconds;

struct Step {
  int atMs;
  double targetKbps;
  int expectKbps;  // 0: nothing handed to the encoder
};

void play(EncoderRatePolicy& policy, const std::vector<Step>& steps) {
  std::chrono::steady_clock::time_point start{};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.atMs << " ms, target " << s.targetKbps);
    auto got = policy.offer(start + Ms(s.atMs), s.targetKbps);
    EXPECT_EQ(got.value_or(0), s.expectKbps);
  }
}

TEST(EncoderRatePolicy, LiveEncoderTakesEveryChangeThatMatters) {
  EncoderRatePolicy policy(false, 10000);
  play(policy, {{0, 10100, 0},      // 1 %: noise
                {100, 8500, 8500},  // follows at once
                {200, 6000, 6000},  // and again 100 ms later
                {300, 6000, 0},
                {400, 0, 0}});      // no target: keeps the rate
  EXPECT_EQ(policy.currentKbps(), 6000);
}

TEST(EncoderRatePolicy, ReopeningEncoderChangesAtMostEveryTwoSecondsAndOnlyOverTwentyPercent) {
  EncoderRatePolicy policy(true, 10000);
  play(policy, {{0, 8500, 0},        // 15 %: held
                {100, 7000, 7000},   // 30 %: reopens
                {1000, 3000, 0},     // a large drop, but under 2 s since the last reopen
                {1999, 3000, 0},
                {2100, 3000, 3000},  // 2 s passed
                {3000, 3500, 0},     // 17 %: held
                {3500, 4000, 0},     // 33 %, but under 2 s
                {4100, 4000, 4000},
                {9000, 3500, 0}});   // 12.5 % stays held however long it lasts
  EXPECT_EQ(policy.currentKbps(), 4000);
}

}  // namespace
}  // namespace tavrin
