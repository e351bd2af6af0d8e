#pragma once
// The sound server as the voice relay and the host audio mute see it: its sinks (outputs) and
// sources (inputs), playback and record streams of 16-bit PCM, who records what, mute and
// volume of an output, and keeping the stream's own capture of the computer's sound audible
// while the output is muted. The Linux backend is PulseAudioSystem (libpulse; PulseAudio or
// PipeWire's Pulse server); unit tests use FakeAudioSystem.
//
// Threads: every call may come from any thread except the backend's own (the one that runs the
// stream callbacks and the default-output watch); calls block for one exchange with the
// server. Objects are shared: callers hold the system by shared_ptr.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct AudioSink {
  uint32_t index = 0;        // the server's number for it, not stable across server restarts
  std::string name;          // stable name
  std::string description;   // what the user sees
  std::string monitor;       // the name of the source that carries what the sink plays
};

struct AudioInput {
  std::string name;
  std::string description;
  std::string monitorOf;     // for a sink's monitor: that sink's name (never empty), else empty
  bool isMonitor() const { return !monitorOf.empty(); }
};

// Linear PCM, signed 16-bit little-endian, interleaved.
struct PcmFormat {
  uint32_t rate = 16000;
  uint8_t channels = 1;
};

// A success, or the sound server's reason for a failure.
struct AudioResult {
  bool ok = true;
  std::string error;
  static AudioResult failure(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return ok; }
};

// An open playback or record stream. Destroying it closes the stream at once; after the
// destructor returns, its callback is not running and will not run again.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // False once the server has ended the stream (its device went away, the server stopped).
  virtual bool alive() const = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Bounds every later call by `deadline` (the host's quit, whose time bound must hold while the
  // server does not answer): none waits past it, and once it has passed calls fail at once.
  // Any thread.
  virtual void endCallsBy(std::chrono::steady_clock::time_point deadline) {}

  // --- Devices ---
  virtual std::optional<AudioSink> sinkByDescription(const std::string& description) = 0;
  virtual std::optional<AudioSink> sinkByName(const std::string& name) = 0;
  virtual std::optional<AudioSink> sinkByIndex(uint32_t index) = 0;
  // The user's output: the default sink, or, while the capture route below is up, the sink
  // it plays into.
  virtual std::optional<AudioSink> defaultSink() = 0;
  virtual std::optional<AudioInput> defaultInput() = 0;
  // Every input, the sinks' monitors included, in the server's order.
  virtual std::vector<AudioInput> inputs() = 0;
  // Whether another process has an uncorked record stream on `sink`'s monitor.
  virtual bool monitorHasReader(const AudioSink& sink) = 0;

  // --- Streams ---
  // Plays into `sink`: keeps `buffers` buffers of `bufferBytes` in flight and asks `fill` for
  // each on the backend's thread; `fill` must write the whole buffer (silence where it has
  // no audio). Returns none with `error` set when the stream cannot be opened.
  using Fill = std::function<void(uint8_t* buffer, size_t bytes)>;
  virtual std::unique_ptr<AudioStream> play(const std::string& sink, PcmFormat format,
                                            size_t bufferBytes, int buffers, Fill fill,
                                            std::string& error) = 0;
  // Records `input` in `format` (the server converts); `onData` gets whole frames on the
  // backend's thread.
  using OnData = std::function<void(const uint8_t* data, size_t bytes)>;
  virtual std::unique_ptr<AudioStream> record(const std::string& input, PcmFormat format,
                                              OnData onData, std::string& error) = 0;

  // --- Output mute and volume ---
  // The sink's mute, none when it has no settable mute.
  virtual std::optional<bool> sinkMute(const AudioSink& sink) = 0;
  virtual AudioResult setSinkMute(const AudioSink& sink, bool muted) = 0;
  // The settable volumes (0...1) by element: 0 the whole output, 1... its channels.
  virtual std::map<uint32_t, float> sinkVolumes(const AudioSink& sink) = 0;
  virtual AudioResult setSinkVolume(const AudioSink& sink, uint32_t element, float volume) = 0;
  // Calls `changed` on the backend's thread whenever the default sink may have changed;
  // an empty function stops the watch.
  virtual AudioResult watchDefaultSink(std::function<void()> changed) = 0;

  // --- Capture while muted ---
  // A muted output's monitor is silent. Sets up a private capture sink that carries what
  // `output` would play: it becomes the default sink, the streams playing on `output` move to
  // it (and, while the route is up, those that start on `output` later, asking for it by
  // name), this process's recordings of `output`'s monitor move to its monitor, and it is
  // looped back into `output`. Moves an existing route to a new output.
  virtual AudioResult keepCaptureBeforeMute(const AudioSink& output) = 0;
  // Takes such a route down, also one a killed process left behind: streams go back to the
  // output, recordings to its monitor, the output becomes the default again. Returns whether
  // a route was there.
  virtual bool endCaptureRoute() = 0;
};

}  // namespace tavrin
