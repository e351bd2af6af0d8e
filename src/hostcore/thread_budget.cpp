#include "hostcore/thread_budget.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tavrin {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

ThreadBudget threadBudget(int cores, long pixels) {
  cores = std::max(cores, 1);
  const bool large = pixels > 1920L * 1080L;
  ThreadBudget b;
  // Conversion: two threads take most of the gain up to 1080p (6.8 -> 3.5 ms on 2 cores), four
  // above it. x264's slices keep shortening a 1080p frame up to four (a frame at 1080p with 2
  // threads took longer than ffmpeg's with one slice per core), at about the same CPU.
  // Below 720p a frame takes a few milliseconds on one thread: helpers would only be woken.
  const bool small = pixels < 1280L * 720L;
  b.converter = small ? 1 : std::min(cores, large ? 4 : 2);
  b.x264 = small ? 1 : std::min(cores, 4);
  // x265's wavefront keeps gaining up to 8 workers (1080p 115 -> 64 ms, 1440p 211 -> 99 ms per
  // frame from 1 to 8 on 8 cores), and it needs them most.
  b.x265Pool = std::min(cores, 8);
  return b;
}

}  // namespace tavrin
