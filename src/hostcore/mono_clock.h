#pragma once
// The monotonic time base of capture, encoder and statistics timestamps: CLOCK_MONOTONIC in
// nanoseconds (unaffected by wall-clock changes; like the host's notion of uptime it does not
// count suspended time). Stateless; any thread.

#include <cstdint>

namespace tavrin::MonoClock {

uint64_t nowNs();

}  // namespace tavrin::MonoClock
