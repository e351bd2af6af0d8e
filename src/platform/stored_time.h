#pragma once
// Times the host reads back from its files (a device's pairing time, a connection log line, a
// file's modification time) as wall-clock time points. A stored number can be anything: one the
// clock cannot hold (NaN, infinite, or past the roughly ±292 years around 1970 that a 64-bit count
// of nanoseconds spans) is refused here, before any conversion could overflow.

#include <chrono>
#include <optional>

namespace tavrin::stored_time {

// `seconds` after 1970-01-01 00:00 UTC (negative: before it), fractions kept to the clock's tick.
std::optional<std::chrono::system_clock::time_point> fromUnixSeconds(double seconds);

}  // namespace tavrin::stored_time
