#pragma once
// A 440 Hz tone at half scale, 48 kHz stereo, played into PulseAudio's default sink through
// pacat (the test environment's PulseAudio, tests/env/with-env.sh --pulse). One thread uses it.

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tavrin::test {

class PulseTone {
 public:
  static constexpr long kRate = 48000;
  static constexpr long kBlockFrames = 480;  // 10 ms

  // Starts pacat; running() tells whether it started.
  PulseTone();
  // finish()
  ~PulseTone();
  PulseTone(const PulseTone&) = delete;
  PulseTone& operator=(const PulseTone&) = delete;
  bool running() const { return pacat_ != nullptr; }

  // Hands the next block of the tone to pacat; false when pacat is not running or took no more.
  bool playBlock();
  // Ends the tone; returns once pacat has played what it took.
  void finish();

 private:
  FILE* pacat_ = nullptr;
  long frames_ = 0;  // played so far: the tone's phase
  std::vector<int16_t> block_;
};

}  // namespace tavrin::test
