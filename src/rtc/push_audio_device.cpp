/*
 * Carries captured float audio to a sink as 16-bit stereo, on the thread that calls feed().
 * AudioFeed checks a block, converts it into a buffer it reuses and passes that to
 * PushAudioDevice, which drops it unless recording is on and a sink is set. The lock guards only
 * the sink and the recording flag.
 */
#include "rtc/push_audio_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hostcore/log.h"
#include "platform/text_format.h"

namespace tavrin {

int16_t audio_convert::sampleToS16(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 1.0f) return 32767;
  // The scale is symmetric, so -1 becomes -32767 and -32768 is never produced; 0.5 becomes 16383.
  return int16_t(std::max(value, -1.0f) * 32767.0f);
}

int audio_convert::toStereoS16(const float* samples, int frames, int channels, std::vector<int16_t>& pcm) {
  if (frames <= 0) return 0;
  const int c = std::max(channels, 1);
  // The buffer may stay longer than this block and hold old samples at its end, so callers must go
  // by the returned frame count, not by its size.
  if (pcm.size() < size_t(frames) * 2) pcm.resize(size_t(frames) * 2, 0);
  for (int i = 0; i < frames; ++i) {
    float left = samples ? samples[size_t(i) * c] : 0.0f;
    float right = samples && c > 1 ? samples[size_t(i) * c + 1] : left;
    pcm[size_t(i) * 2] = sampleToS16(left);
    pcm[size_t(i) * 2 + 1] = sampleToS16(right);
  }
  return frames;
}

void PushAudioDevice::initialize(Sink sink) {
  std::lock_guard lock(lock_);
  sink_ = std::move(sink);
}

void PushAudioDevice::startRecording() {
  std::lock_guard lock(lock_);
  recording_ = true;
}

void PushAudioDevice::stopRecording() {
  std::lock_guard lock(lock_);
  recording_ = false;
}

bool PushAudioDevice::isRecording() const {
  std::lock_guard lock(lock_);
  return recording_;
}

void PushAudioDevice::terminate() {
  std::lock_guard lock(lock_);
  recording_ = false;
  sink_ = nullptr;
}

void PushAudioDevice::pushSamples(const int16_t* samples, uint32_t frames) {
  Sink sink;
  {
    std::lock_guard lock(lock_);
    // Calling a copy lets the sink use this device without deadlocking on the lock. A copy already
    // taken still runs after stopRecording() or terminate() returns.
    if (recording_) sink = sink_;
  }
  if (!sink || frames == 0) return;
  sink(samples, frames);
}

void AudioFeed::feed(const AudioBlock& block) {
  // The counts are checked before the product, since a negative one would become huge as size_t.
  const bool acceptable = block.sampleRate == PushAudioDevice::kSampleRate && block.frames >= 1 &&
                          block.channels >= 1 &&
                          block.samples.size() >= size_t(block.frames) * size_t(block.channels);
  if (!acceptable) {
    if (!logged_) {
      logged_ = true;
      // Capture blocks are always packed float (flags 9) of 32 bits.
      Log::warn("rtc audio: unsupported format " + formatFixed(block.sampleRate, 1) +
                "Hz flags=9 bits=32");
    }
    return;
  }
  const int frames = audio_convert::toStereoS16(block.samples.data(), block.frames, block.channels, pcm_);
  if (!logged_) {
    logged_ = true;
    Log::info("rtc audio: first " + std::to_string(frames) + " frames, " + std::to_string(block.channels) +
              "ch interleaved, webrtc recording=" + (device_.isRecording() ? "true" : "false"));
  }
  device_.pushSamples(pcm_.data(), uint32_t(frames));
}

}  // namespace tavrin
