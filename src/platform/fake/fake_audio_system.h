#pragma once
// An AudioSystem in memory for the voice relay's and the host audio mute's unit tests. The
// test sets up sinks, the default sink and input, readers, mute and volume abilities and
// failures; it plays the backend's thread itself: pullOutput() asks the open playback for one
// buffer, feedInput() delivers recorded bytes, defaultSinkChanged() fires the watch. Every
// change the code under test asks for is recorded in `actions` as a short text. Thread-safe;
// callbacks are called without the fake's lock held.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_system.h"

namespace tavrin {

class FakeAudioSystem final : public AudioSystem {
 public:
  struct SinkControls {
    std::optional<bool> mute;                // none: no settable mute
    std::map<uint32_t, float> volumes;       // settable elements
  };

  // --- Set up by the test (under lock through these helpers) ---
  void addSink(AudioSink sink, SinkControls controls = {std::optional<bool>(false), {}});
  void removeSink(const std::string& name);
  void setDefaultSink(const std::string& name);
  void setDefaultInput(std::optional<AudioInput> input);
  // Inputs listed besides the default one (which inputs() always lists first).
  void setOtherInputs(std::vector<AudioInput> inputs);
  void setReader(const std::string& sinkName, bool reading);
  void failNext(const std::string& operation);  // "play", "record", "mute", "volume", "watch", "route"

  // --- Driven by the test as the backend's thread ---
  // Asks the open playback for one buffer; none when no playback is open.
  std::optional<std::string> pullOutput();
  // Delivers bytes to the open recording; false when none is open.
  bool feedInput(const std::string& bytes);
  void defaultSinkChanged();

  // --- Read by the test ---
  std::vector<std::string> actions();
  void clearActions();
  bool playing();
  bool recording();
  std::string playingInto();
  std::string recordingFrom();
  std::optional<bool> muteOf(const std::string& sinkName);
  std::map<uint32_t, float> volumesOf(const std::string& sinkName);
  std::optional<std::string> routedOutput();
  bool watching();

  // --- AudioSystem ---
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

 private:
  struct Stream;
  struct SinkEntry {
    AudioSink sink;
    SinkControls controls;
  };
  SinkEntry* findLocked(const std::string& name);
  bool takeFailureLocked(const std::string& operation);

  std::mutex mutex_;
  std::vector<SinkEntry> sinks_;
  std::string defaultSink_;
  std::optional<AudioInput> defaultInput_;
  std::vector<AudioInput> otherInputs_;
  std::set<std::string> readers_;
  std::multiset<std::string> failures_;
  std::vector<std::string> actions_;
  std::optional<std::string> routed_;
  bool captureIsDefault_ = false;
  std::function<void()> watch_;
  // The open streams (at most one of each kind is what the code under test keeps).
  std::shared_ptr<Stream> playback_;
  std::shared_ptr<Stream> recording_;
  std::mutex callbackMutex_;  // held while a callback runs, so a closing stream waits for it
};

}  // namespace tavrin
