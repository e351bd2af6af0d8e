#pragma once
// The stream's audio bridge: the captured system audio (48 kHz float blocks) becomes 16-bit
// interleaved stereo and goes to the Opus branch of the stream's pipeline while recording is
// on. The pipeline switches recording on when it plays and off when it stops; nothing is ever
// played out.
//
// Threads: convert()/push() run on the capture's audio queue only; start/stopRecording and
// terminate() come from the stream's owner thread. The sink is called outside the lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_source.h"

namespace tavrin {

namespace audio_convert {

// Interleaved 16-bit stereo from interleaved float samples (`channels` per frame, mono copied
// to both sides; from three channels on, the first two). A value of 1 or more is 32767,
// otherwise max(value, -1) x 32767 truncated toward zero; NaN is silence (0). `pcm` grows to
// 2 x frames and never shrinks; returns the number of frames converted.
int toStereoS16(const float* samples, int frames, int channels, std::vector<int16_t>& pcm);
int16_t sampleToS16(float value);

}  // namespace audio_convert

class PushAudioDevice {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  // Receives interleaved stereo samples and the frame count.
  using Sink = std::function<void(const int16_t* samples, uint32_t frames)>;

  void initialize(Sink sink);
  void startRecording();
  void stopRecording();
  bool isRecording() const;
  void terminate();

  // Hands the block to the sink while recording; nothing for 0 frames.
  void pushSamples(const int16_t* samples, uint32_t frames);

 private:
  mutable std::mutex lock_;
  Sink sink_;
  bool recording_ = false;
};

// The per-stream audio feed: checks the format (48000 Hz float, at least one frame; anything
// else is dropped with one WARN per stream), converts and pushes. The first accepted block is
// logged once ("rtc audio: first ..."); the one-time flag is shared with the format warning.
class AudioFeed {
 public:
  explicit AudioFeed(PushAudioDevice& device) : device_(device) {}
  void feed(const AudioBlock& block);

 private:
  PushAudioDevice& device_;
  std::vector<int16_t> pcm_;
  bool logged_ = false;
};

}  // namespace tavrin
