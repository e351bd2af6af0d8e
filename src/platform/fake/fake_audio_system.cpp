/*
 * Keeps sinks, inputs, the route and the open streams as plain members under mutex_ and answers
 * queries from them. Play, record, mute, volume, watch and route requests are logged in actions_
 * first, so refused ones show up too, and then use up a failure queued for them. Play and record
 * create a Stream shared by the fake and the returned handle; pullOutput() and feedInput() run its
 * callback, and destroying the handle ends it. Where both mutexes are needed, callbackMutex_ is
 * taken before mutex_; keep that order, or two threads can deadlock.
 */
#include "platform/fake/fake_audio_system.h"

#include <algorithm>

namespace tavrin {

// One open playback or recording. A playback sets bufferBytes and fill, a recording sets onData;
// the other members keep their defaults.
struct FakeAudioSystem::Stream {
  std::string device;
  size_t bufferBytes = 0;
  Fill fill;
  OnData onData;
  bool alive = true;
};

namespace {

// What the code under test owns. Its destructor runs the close function, which uses the fake, so
// the fake must outlive its handles.
class FakeStreamHandle final : public AudioStream {
 public:
  FakeStreamHandle(std::function<void()> close, std::shared_ptr<const bool> alive)
      : close_(std::move(close)), alive_(std::move(alive)) {}
  ~FakeStreamHandle() override { close_(); }
  bool alive() const override { return *alive_; }

 private:
  std::function<void()> close_;
  std::shared_ptr<const bool> alive_;
};

}  // namespace

void FakeAudioSystem::addSink(AudioSink sink, SinkControls controls) {
  std::lock_guard lock(mutex_);
  // A sink without a monitor name gets one from its own name: "hdmi" becomes "hdmi.monitor".
  if (sink.monitor.empty()) sink.monitor = sink.name + ".monitor";
  sinks_.push_back({std::move(sink), std::move(controls)});
}

void FakeAudioSystem::removeSink(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [&](const SinkEntry& e) { return e.sink.name == name; });
  // The stream is marked dead but stays open: playing() remains true and pullOutput() still works
  // until the handle is destroyed.
  if (playback_ && playback_->device == name) playback_->alive = false;
}

void FakeAudioSystem::setDefaultSink(const std::string& name) {
  std::lock_guard lock(mutex_);
  defaultSink_ = name;
  captureIsDefault_ = false;  // the user chose an output over the capture sink
}

void FakeAudioSystem::setDefaultInput(std::optional<AudioInput> input) {
  std::lock_guard lock(mutex_);
  defaultInput_ = std::move(input);
}

void FakeAudioSystem::setOtherInputs(std::vector<AudioInput> inputs) {
  std::lock_guard lock(mutex_);
  otherInputs_ = std::move(inputs);
}

void FakeAudioSystem::setReader(const std::string& sinkName, bool reading) {
  std::lock_guard lock(mutex_);
  if (reading) readers_.insert(sinkName);
  else readers_.erase(sinkName);
}

void FakeAudioSystem::failNext(const std::string& operation) {
  std::lock_guard lock(mutex_);
  // Failures add up: two calls with "play" make the next two play() calls fail.
  failures_.insert(operation);
}

// Uses up one queued failure of this operation and tells whether there was one. The caller holds
// mutex_.
bool FakeAudioSystem::takeFailureLocked(const std::string& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return false;
  // Erasing by iterator removes a single entry; erasing by value would drop all the queued
  // failures of this name.
  failures_.erase(it);
  return true;
}

// The caller holds mutex_ and must not keep the pointer after releasing it, since adding or
// removing sinks moves the entries. With duplicate names the first one added wins.
FakeAudioSystem::SinkEntry* FakeAudioSystem::findLocked(const std::string& name) {
  for (auto& e : sinks_)
    if (e.sink.name == name) return &e;
  return nullptr;
}

std::optional<std::string> FakeAudioSystem::pullOutput() {
  // Held until fill returns, so a handle being destroyed on another thread waits and the callback
  // never runs after the close. The callback itself must not destroy its handle: it would wait for
  // this same mutex.
  std::lock_guard callback(callbackMutex_);
  std::shared_ptr<Stream> stream;
  {
    // mutex_ is held just to copy the pointer, so fill may call back into the fake, for example to
    // ask for the default sink.
    std::lock_guard lock(mutex_);
    stream = playback_;
  }
  if (!stream) return std::nullopt;
  std::string buffer(stream->bufferBytes, '\x5a');  // not silence: fill must overwrite it all
  stream->fill(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  return buffer;
}

bool FakeAudioSystem::feedInput(const std::string& bytes) {
  // Same locking as in pullOutput(): closing waits for onData, while mutex_ is free during the
  // call.
  std::lock_guard callback(callbackMutex_);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = recording_;
  }
  if (!stream) return false;
  stream->onData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

void FakeAudioSystem::defaultSinkChanged() {
  std::function<void()> watch;
  {
    std::lock_guard lock(mutex_);
    // Calls a copy with no lock held, so the watch may query the fake or even replace itself
    // through watchDefaultSink().
    watch = watch_;
  }
  if (watch) watch();
}

std::vector<std::string> FakeAudioSystem::actions() {
  std::lock_guard lock(mutex_);
  return actions_;
}

void FakeAudioSystem::clearActions() {
  std::lock_guard lock(mutex_);
  actions_.clear();
}

bool FakeAudioSystem::playing() {
  std::lock_guard lock(mutex_);
  return playback_ != nullptr;
}

bool FakeAudioSystem::recording() {
  std::lock_guard lock(mutex_);
  return recording_ != nullptr;
}

std::string FakeAudioSystem::playingInto() {
  std::lock_guard lock(mutex_);
  return playback_ ? playback_->device : std::string();
}

std::string FakeAudioSystem::recordingFrom() {
  std::lock_guard lock(mutex_);
  return recording_ ? recording_->device : std::string();
}

std::optional<bool> FakeAudioSystem::muteOf(const std::string& sinkName) {
  std::lock_guard lock(mutex_);
  auto* e = findLocked(sinkName);
  // Gives nullopt both for an unknown sink and for one without a settable mute.
  return e ? e->controls.mute : std::nullopt;
}

std::map<uint32_t, float> FakeAudioSystem::volumesOf(const std::string& sinkName) {
  std::lock_guard lock(mutex_);
  auto* e = findLocked(sinkName);
  return e ? e->controls.volumes : std::map<uint32_t, float>{};
}

std::optional<std::string> FakeAudioSystem::routedOutput() {
  std::lock_guard lock(mutex_);
  return routed_;
}

bool FakeAudioSystem::watching() {
  std::lock_guard lock(mutex_);
  return watch_ != nullptr;
}

std::optional<AudioSink> FakeAudioSystem::sinkByDescription(const std::string& description) {
  std::lock_guard lock(mutex_);
  for (const auto& e : sinks_)
    if (e.sink.description == description) return e.sink;
  return std::nullopt;
}

std::optional<AudioSink> FakeAudioSystem::sinkByName(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto* e = findLocked(name);
  return e ? std::optional(e->sink) : std::nullopt;
}

std::optional<AudioSink> FakeAudioSystem::sinkByIndex(uint32_t index) {
  std::lock_guard lock(mutex_);
  for (const auto& e : sinks_)
    if (e.sink.index == index) return e.sink;
  return std::nullopt;
}

std::optional<AudioSink> FakeAudioSystem::defaultSink() {
  std::lock_guard lock(mutex_);
  // While the capture sink is the default, the output it was routed to is reported instead. The
  // name is looked up in the list, so a removed or never added default gives nullopt.
  auto* e = findLocked(captureIsDefault_ && routed_ ? *routed_ : defaultSink_);
  return e ? std::optional(e->sink) : std::nullopt;
}

std::optional<AudioInput> FakeAudioSystem::defaultInput() {
  std::lock_guard lock(mutex_);
  return defaultInput_;
}

std::vector<AudioInput> FakeAudioSystem::inputs() {
  std::lock_guard lock(mutex_);
  std::vector<AudioInput> out;
  if (defaultInput_) out.push_back(*defaultInput_);
  out.insert(out.end(), otherInputs_.begin(), otherInputs_.end());
  return out;
}

bool FakeAudioSystem::monitorHasReader(const AudioSink& sink) {
  std::lock_guard lock(mutex_);
  return readers_.count(sink.name) > 0;
}

std::unique_ptr<AudioStream> FakeAudioSystem::play(const std::string& sink, PcmFormat format,
                                                   size_t bufferBytes, int buffers, Fill fill,
                                                   std::string& error) {
  std::lock_guard lock(mutex_);
  // The text ends in count x size, such as "4x1920" for 4 buffers of 1920 bytes.
  actions_.push_back("play " + sink + " " + std::to_string(format.rate) + "/" +
                     std::to_string(format.channels) + " " + std::to_string(buffers) + "x" +
                     std::to_string(bufferBytes));
  // A refused play leaves an already open playback in place.
  if (takeFailureLocked("play")) {
    error = "refused";
    return nullptr;
  }
  auto stream = std::make_shared<Stream>();
  stream->device = sink;
  stream->bufferBytes = bufferBytes;
  stream->fill = std::move(fill);
  playback_ = stream;
  // Points at the flag but shares ownership of the whole Stream, so the handle can read it even
  // after the fake has dropped the stream.
  auto alive = std::shared_ptr<const bool>(stream, &stream->alive);
  return std::make_unique<FakeStreamHandle>(
      [this, stream] {
        // Waits for a running fill before the stream is dropped.
        std::lock_guard callback(callbackMutex_);
        std::lock_guard lock(mutex_);
        actions_.push_back("close playback");
        // A later play() may have replaced this stream; closing the old handle must then leave the
        // new one open.
        if (playback_ == stream) playback_.reset();
      },
      alive);
}

std::unique_ptr<AudioStream> FakeAudioSystem::record(const std::string& input, PcmFormat format,
                                                     OnData onData, std::string& error) {
  std::lock_guard lock(mutex_);
  actions_.push_back("record " + input + " " + std::to_string(format.rate) + "/" +
                     std::to_string(format.channels));
  if (takeFailureLocked("record")) {
    error = "refused";
    return nullptr;
  }
  auto stream = std::make_shared<Stream>();
  stream->device = input;
  stream->onData = std::move(onData);
  recording_ = stream;
  auto alive = std::shared_ptr<const bool>(stream, &stream->alive);
  return std::make_unique<FakeStreamHandle>(
      [this, stream] {
        std::lock_guard callback(callbackMutex_);
        std::lock_guard lock(mutex_);
        actions_.push_back("close recording");
        // As with playback, an old handle does not end a newer recording.
        if (recording_ == stream) recording_.reset();
      },
      alive);
}

std::optional<bool> FakeAudioSystem::sinkMute(const AudioSink& sink) {
  std::lock_guard lock(mutex_);
  auto* e = findLocked(sink.name);
  return e ? e->controls.mute : std::nullopt;
}

AudioResult FakeAudioSystem::setSinkMute(const AudioSink& sink, bool muted) {
  std::lock_guard lock(mutex_);
  actions_.push_back("mute " + sink.name + " " + (muted ? "1" : "0"));
  auto* e = findLocked(sink.name);
  // The queued failure is tested first, so it is used up even when the sink is unknown or has no
  // settable mute.
  if (takeFailureLocked("mute") || !e || !e->controls.mute) return AudioResult::failure("refused");
  e->controls.mute = muted;
  return {};
}

std::map<uint32_t, float> FakeAudioSystem::sinkVolumes(const AudioSink& sink) {
  // Takes no lock here, because volumesOf() locks mutex_ itself and a second lock on the same
  // thread would deadlock.
  return volumesOf(sink.name);
}

AudioResult FakeAudioSystem::setSinkVolume(const AudioSink& sink, uint32_t element, float volume) {
  std::lock_guard lock(mutex_);
  actions_.push_back("volume " + sink.name + " " + std::to_string(element) + " " +
                     std::to_string(volume));
  auto* e = findLocked(sink.name);
  // The element must already exist; without the count() test, the assignment below would add a new
  // one.
  if (takeFailureLocked("volume") || !e || !e->controls.volumes.count(element))
    return AudioResult::failure("refused");
  e->controls.volumes[element] = volume;
  return {};
}

// An empty function ends the watch and is logged as "unwatch". A queued "watch" failure hits
// either kind and leaves the previous watch in place.
AudioResult FakeAudioSystem::watchDefaultSink(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  actions_.push_back(changed ? "watch" : "unwatch");
  if (takeFailureLocked("watch")) return AudioResult::failure("refused");
  watch_ = std::move(changed);
  return {};
}

AudioResult FakeAudioSystem::keepCaptureBeforeMute(const AudioSink& output) {
  std::lock_guard lock(mutex_);
  actions_.push_back("route " + output.name);
  if (takeFailureLocked("route")) return AudioResult::failure("refused");
  // defaultSink_ keeps its old value while the route is on; endCaptureRoute() settles it.
  routed_ = output.name;
  captureIsDefault_ = true;
  return {};
}

bool FakeAudioSystem::endCaptureRoute() {
  std::lock_guard lock(mutex_);
  if (!routed_) return false;
  actions_.push_back("end route");
  // The default goes back to the routed output unless setDefaultSink() was called during the
  // route; that call clears the flag, so its choice stays.
  if (captureIsDefault_) defaultSink_ = *routed_;
  captureIsDefault_ = false;
  routed_.reset();
  return true;
}

}  // namespace tavrin
