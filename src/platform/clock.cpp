/*
 * Holds the one shared clock, built on the first call.
 */
#include "platform/clock.h"

namespace tavrin {

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

}  // namespace tavrin
