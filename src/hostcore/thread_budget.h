#pragma once
// How many threads the colour converter and the software encoders use. Every helper thread is
// woken for every frame, so more threads than a stage can keep busy cost CPU in wake-ups
// without making the frame any faster. The counts come from measurements of 1080p and 1440p
// frames on 2, 4 and 8 cores (bench/capture_bench threads) and depend on the cores this
// process may run on, not on the cores the machine has.

namespace tavrin {

struct ThreadBudget {
  int converter = 1;  // libswscale slice threads
  int x264 = 1;       // libx264 slice threads
  int x265Pool = 1;   // libx265 worker pool (wavefront rows)
};

// The cores this process may run on (its CPU affinity), at least 1.
int usableCores();
// The counts for `cores` cores and frames of `pixels` pixels.
ThreadBudget threadBudget(int cores, long pixels);

}  // namespace tavrin
