/*
 * Joins the seconds and nanoseconds of one CLOCK_MONOTONIC reading into one count.
 */
#include "hostcore/mono_clock.h"

#include <time.h>

namespace tavrin::MonoClock {

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

}  // namespace tavrin::MonoClock
