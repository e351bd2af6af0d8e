#pragma once
// The sound server through libpulse (PulseAudio, or PipeWire's Pulse server): one threaded
// main loop and context for every query, stream and change. The context connects on first use
// and again after the server went away (at most one attempt a second); without a server every
// query answers "none" and every change fails.
//
// The capture route of keepCaptureBeforeMute is a null sink named "tavrin_host_capture" and a
// module-loopback from its monitor into the user's output; both are found again by name, so a
// route left by a killed process is taken down by endCaptureRoute.

#include <memory>
#include <string>

#include "platform/audio_system.h"

namespace tavrin {

class PulseAudioSystem final : public AudioSystem {
 public:
  static constexpr const char* kCaptureSink = "tavrin_host_capture";

  // `applicationName` is what the sound server shows for this client.
  explicit PulseAudioSystem(const char* applicationName = "Tavrin Host");
  // Stops the main loop. Streams still open keep what they need and close on their own.
  ~PulseAudioSystem() override;

  std::optional<AudioSink> sinkByDescription(const std::string& description) override;
  std::optional<AudioSink> sinkByName(const std::string& name) override;
  std::optional<AudioSink> sinkByIndex(uint32_t index) override;
  std::optional<AudioSink> defaultSink() override;
  std::optional<AudioInput> defaultInput() override;
  std::vector<AudioInput> inputs() override;
  bool monitorHasReader(const AudioSink& sink) override;
  std::unique_ptr<AudioStream> play(const std::string& sink, PcmFormat format, size_t bufferBytes,
                                    int buffers, Fill fill, std::string& error) override;
  std::unique_ptr<AudioStream> record(const std::string& input, PcmFormat format, OnData onData,
                                      std::string& error) override;
  std::optional<bool> sinkMute(const AudioSink& sink) override;
  AudioResult setSinkMute(const AudioSink& sink, bool muted) override;
  std::map<uint32_t, float> sinkVolumes(const AudioSink& sink) override;
  AudioResult setSinkVolume(const AudioSink& sink, uint32_t element, float volume) override;
  AudioResult watchDefaultSink(std::function<void()> changed) override;
  AudioResult keepCaptureBeforeMute(const AudioSink& output) override;
  bool endCaptureRoute() override;
  void endCallsBy(std::chrono::steady_clock::time_point deadline) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavrin
