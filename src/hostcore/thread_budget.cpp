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
  // Conversion: its slices shorten a frame up to four threads at 1080p (4.0 -> 2.3 -> 1.2 ms
  // on 8 cores) and eight above it (1440p 4 -> 8: 2.3 -> 1.2 ms), at the same CPU per frame
  // on 8 cores and about 15 % more on 4. A conversion is on the path of every frame, at any
  // encoder. x264's slices keep shortening a 1080p frame up to four (a frame at 1080p with 2
  // threads took longer than ffmpeg's with one slice per core), at about the same CPU.
  // Below 720p a frame takes a few milliseconds on one thread: helpers would only be woken.
  const bool small = pixels < 1280L * 720L;
  b.converter = small ? 1 : std::min(cores, large ? 8 : 4);
  b.x264 = small ? 1 : std::min(cores, 4);
  // x265's wavefront keeps gaining up to 8 workers (1080p 115 -> 64 ms, 1440p 211 -> 99 ms per
  // frame from 1 to 8 on 8 cores), and it needs them most.
  b.x265Pool = std::min(cores, 8);
  return b;
}

}  // namespace tavrin
