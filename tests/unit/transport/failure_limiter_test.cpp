#include "transport/failure_limiter.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(FailureLimiter, FifthFailureBlocksUntil600SecondsAfterTheLatest) {
  FakeClock clock;
  FailureLimiter limiter(clock);
  const std::string peer = "192.168.1.20";
  for (int i = 0; i < 4; ++i) limiter.fail(peer);
  EXPECT_FALSE(limiter.isBlocked(peer));
  limiter.fail(peer);
  EXPECT_TRUE(limiter.isBlocked(peer));
  EXPECT_FALSE(limiter.isBlocked("192.168.1.21"));

  clock.advance(599s);
  limiter.fail(peer);  // the sixth extends the window
  clock.advance(599s);
  EXPECT_TRUE(limiter.isBlocked(peer));
  clock.advance(1s);
  EXPECT_FALSE(limiter.isBlocked(peer));

  // The record has expired: a new failure counts from 1.
  for (int i = 0; i < 4; ++i) limiter.fail(peer);
  EXPECT_FALSE(limiter.isBlocked(peer));
}

TEST(FailureLimiter, ClearUnblocksAtOnce) {
  FakeClock clock;
  FailureLimiter limiter(clock);
  for (int i = 0; i < 5; ++i) limiter.fail("::1");
  ASSERT_TRUE(limiter.isBlocked("::1"));
  limiter.clear("::1");
  EXPECT_FALSE(limiter.isBlocked("::1"));
  limiter.fail("::1");
  EXPECT_FALSE(limiter.isBlocked("::1"));
}

}  // namespace
}  // namespace tavrin
