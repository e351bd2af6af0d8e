#pragma once
// The system-audio seam of screen capture: a record stream of what the computer plays.
// The Linux backend is PulseAudioCapture (the default sink's monitor); tests use a fake.

#include <cstdint>
#include <functional>
#include <vector>

namespace tavrin {

// One block of interleaved 32-bit float samples.
struct AudioBlock {
  std::vector<float> samples;  // frames x channels, interleaved
  int frames = 0;
  int channels = 2;
  int sampleRate = 48000;
  uint64_t ptsNs = 0;  // MonoClock time of arrival
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Starts recording; `onBlock` runs on the source's own thread, one block at a time, until
  // the source is destroyed (the destructor waits for a running call to return).
  // Throws std::runtime_error with a description when recording cannot start.
  virtual void start(std::function<void(AudioBlock)> onBlock) = 0;
};

}  // namespace tavrin
