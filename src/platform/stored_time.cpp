#include "platform/stored_time.h"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace tavrin::stored_time {

std::optional<std::chrono::system_clock::time_point> fromUnixSeconds(double seconds) {
  using Duration = std::chrono::system_clock::duration;
  using Rep = Duration::rep;
  static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep>);
  // The count in ticks as a double. -min() is a power of two, so exact as a double; every double
  // strictly between -limit and limit converts to Rep. NaN fails both comparisons.
  const double ticks = seconds * double(Duration::period::den) / double(Duration::period::num);
  constexpr double kLimit = -double(std::numeric_limits<Rep>::min());
  if (!(ticks > -kLimit && ticks < kLimit)) return std::nullopt;
  return std::chrono::system_clock::time_point(Duration(static_cast<Rep>(ticks)));
}

}  // namespace tavrin::stored_time
