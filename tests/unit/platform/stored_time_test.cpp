// Stored seconds read back as wall-clock time points, or refused.
#include "platform/stored_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin {
namespace {

using namespace std::chrono;

TEST(StoredTime, NumbersTheClockCannotHoldAreRefused) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A 64-bit count of nanoseconds reaches 9223372036.854775807 s either side of 1970.
  struct Case {
    const char* name;
    double seconds;
    // Distance from the epoch, negative before 1970; nullopt marks a number that must be refused.
    std::optional<nanoseconds> since1970;
  };
  // The fractions here are halves, which a double holds exactly, so results are compared without a
  // tolerance: 789000000.5 + 978307200 is 1767307200.5 s, or 1767307200500 ms. The whole seconds
  // 9223372036 and 9223372037 lie on either side of the limit, and their negatives do the same
  // before 1970.
  const Case cases[] = {
      {"1970", 0, nanoseconds(0)},
      {"a fraction", -1.5, milliseconds(-1500)},
      {"a time of the device registry", 789000000.5 + 978307200, milliseconds(1767307200500)},
      {"last whole second inside", 9223372036.0, seconds(9223372036)},
      {"first whole second before", -9223372036.0, seconds(-9223372036)},
      {"one second past the end", 9223372037.0, std::nullopt},
      {"one second before the start", -9223372037.0, std::nullopt},
      {"the stored-files fuzzer's find", 57800000100.0 + 978307200, std::nullopt},
      {"year 9999", 253402300799.0, std::nullopt},
      {"the largest double", std::numeric_limits<double>::max(), std::nullopt},
      {"infinity", kInf, std::nullopt},
      {"minus infinity", -kInf, std::nullopt},
      {"NaN", std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto time = stored_time::fromUnixSeconds(c.seconds);
    // Both must hold a value or both be empty. A mismatch ends the test here, skipping the
    // remaining rows, so since1970 is never dereferenced while empty.
    ASSERT_EQ(time.has_value(), c.since1970.has_value());
    if (time) {
      EXPECT_EQ(time->time_since_epoch(), *c.since1970);
    }
  }
}

}  // namespace
}  // namespace tavrin
