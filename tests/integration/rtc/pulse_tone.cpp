/*
 * Computes a sine tone block by block and pipes it to a pacat process.
 */
#include "pulse_tone.h"

#include <cmath>

namespace tavrin::test {

PulseTone::PulseTone()
    : pacat_(popen("pacat --playback --format=s16le --rate=48000 --channels=2 --latency-msec=50", "w")),
      block_(size_t(kBlockFrames) * 2) {}

PulseTone::~PulseTone() { finish(); }

bool PulseTone::playBlock() {
  if (!pacat_) return false;
  for (size_t i = 0; i < size_t(kBlockFrames); ++i, ++frames_) {
    // The phase comes from the running frame count, so the wave continues across blocks without a
    // jump.
    const auto v = int16_t(16000 * std::sin(2 * 3.14159265358979 * 440 * double(frames_) / double(kRate)));
    block_[2 * i] = block_[2 * i + 1] = v;
  }
  return fwrite(block_.data(), sizeof(int16_t), block_.size(), pacat_) == block_.size();
}

void PulseTone::finish() {
  if (pacat_) pclose(pacat_);
  // Makes a second call, such as the destructor's, do nothing.
  pacat_ = nullptr;
}

}  // namespace tavrin::test
