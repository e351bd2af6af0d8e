#pragma once
// System audio from PulseAudio (or PipeWire's Pulse server): a record stream on the default
// sink's monitor at 48 kHz, stereo, 32-bit float, on a threaded main loop of its own.

#include <memory>
#include <string>

#include "platform/audio_source.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace tavrin {

class PulseAudioCapture final : public AudioSource {
 public:
  // `applicationName` is what the sound server shows for the stream's client.
  explicit PulseAudioCapture(const char* applicationName = "Tavrin Host");
  ~PulseAudioCapture() override;
  void start(std::function<void(AudioBlock)> onBlock) override;

  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;

 private:
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  void stopLoop();

  std::string appName_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::function<void(AudioBlock)> onBlock_;
};

}  // namespace tavrin
