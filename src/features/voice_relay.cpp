// The talk state machine, the FIFO and playback into "BlackHole 2ch", and the reader watch.
#include "features/voice_relay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostcore/log.h"

namespace tavrin {

namespace {

constexpr auto kWatchFirst = std::chrono::seconds(1);
constexpr auto kWatchEvery = std::chrono::milliseconds(50);
constexpr auto kReaderWait = std::chrono::seconds(2);
// Counted from the release, so chunks that arrive later do not extend it.
constexpr auto kEndWait = std::chrono::seconds(5);
// Three buffers of 640 bytes hold 3 x 20 = 60 ms, so this wait outlasts what the output still has
// queued once the FIFO runs empty.
constexpr auto kDrainWait = std::chrono::milliseconds(250);
constexpr auto kIdleClose = std::chrono::seconds(5);

// The pattern must take exactly two doubles; a result longer than 127 characters is cut.
std::string format(const char* pattern, double a, double b) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

double msSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

std::shared_ptr<VoiceRelay> VoiceRelay::create(Config config) {
  auto relay = std::shared_ptr<VoiceRelay>(new VoiceRelay(std::move(config)));
  std::weak_ptr<VoiceRelay> weak = relay;
  // The timer needs weak_from_this, which works once a shared_ptr owns the object, so the watch
  // cannot start in the constructor. Posting also keeps watchTimer_ on the queue's side.
  relay->q_.post([weak] {
    if (auto self = weak.lock()) self->startWatch();
  });
  return relay;
}

// The references depend on the declaration order in the class: config_ and queueTimers_ must be
// declared before clock_ and timers_, which read them here.
VoiceRelay::VoiceRelay(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : static_cast<Clock&>(SystemClock::shared())),
      timers_(config_.timers ? *config_.timers : static_cast<TimerSource&>(queueTimers_)) {}

VoiceRelay::~VoiceRelay() {
  // The streams' callbacks point at this object: close them before anything else goes.
  mic_.reset();
  output_.reset();
  // Last, because the stream callbacks post to this queue until both streams are closed. A task
  // that still runs now fails to lock its weak pointer and does nothing.
  q_.shutdown();
}

void VoiceRelay::setCallbacks(Callbacks callbacks) {
  std::weak_ptr<VoiceRelay> weak = weak_from_this();
  q_.post([weak, callbacks = std::move(callbacks)]() mutable {
    if (auto self = weak.lock()) self->callbacks_ = std::move(callbacks);
  });
}

void VoiceRelay::ptt(const KVLVoicePtt& message) {
  std::weak_ptr<VoiceRelay> weak = weak_from_this();
  // The fields are copied, so the message need not outlive the call.
  q_.post([weak, action = message.action(), seq = message.seq(), last = message.last_index()] {
    auto self = weak.lock();
    if (!self) return;
    switch (action) {
      case KVLVoicePtt::DOWN: self->down(seq); break;
      case KVLVoicePtt::UP: self->up(seq, last); break;
      case KVLVoicePtt::CANCEL: self->cancel(seq); break;
      default: break;  // an action this host does not know
    }
  });
}

void VoiceRelay::chunk(const KVLVoiceChunk& message) {
  std::weak_ptr<VoiceRelay> weak = weak_from_this();
  q_.post([weak, seq = message.seq(), index = message.index(), pcm = message.pcm()] {
    if (auto self = weak.lock()) self->storeChunk(seq, index, pcm);
  });
}

void VoiceRelay::sessionEnded() {
  std::weak_ptr<VoiceRelay> weak = weak_from_this();
  q_.post([weak] {
    auto self = weak.lock();
    if (self && self->remote_ != Remote::idle) self->finish("接続が切れた", false);
  });
}

// The timer holds a weak pointer: pending work does not keep the relay alive, and does nothing
// once the relay is gone.
std::shared_ptr<Cancelable> VoiceRelay::after(std::chrono::steady_clock::duration delay,
                                              std::function<void(VoiceRelay&)> work) {
  std::weak_ptr<VoiceRelay> weak = weak_from_this();
  return timers_.after(delay, [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

const char* VoiceRelay::name(Remote remote) {
  switch (remote) {
    case Remote::idle: return "idle";
    case Remote::waitingReader: return "waitingReader";
    case Remote::streaming: return "streaming";
    case Remote::ending: return "ending";
  }
  return "?";
}

// --- The talk ------------------------------------------------------------------------------

void VoiceRelay::down(uint32_t seq) {
  if (remoteLimit_) remoteLimit_->cancel();
  remoteLimit_.reset();
  // Must come before seq_ changes, so that the old talk's end is reported under its own number.
  if (remote_ != Remote::idle) finish("次の押下", false);

  if (!config_.audio->sinkByDescription(voice_texts::kDeviceName)) {
    if (callbacks_.onState) callbacks_.onState(false, seq, voice_texts::kDeviceMissing);
    Log::info("voice: BlackHole not found");
    return;
  }
  seq_ = seq;
  // Stops the microphone before the FIFO is cleared, so that none of its audio plays ahead of the
  // talk. Bytes it has already posted find mic_ empty in micData and are dropped.
  stopMic(true);

  clearFifo();
  held_.clear();
  heldOverflowLogged_ = false;
  oddByte_.reset();
  lastIndexReceived_ = -1;
  lastIndexExpected_.reset();
  receivedBytes_ = 0;
  remoteStartedAt_ = clock_.now();

  // A failed open does not stop the talk: audio then stays in the FIFO, so the normal end through
  // an empty FIFO does not come, and endWaitExpired ends the talk 5 s after the release.
  openOutput();
  // Without a reader the voice is held back, since audio played before the app records would be
  // lost. The Fn press below is what prompts the app to start; watchTick then sees it and calls
  // releaseHeld.
  remote_ = readerActive_ ? Remote::streaming : Remote::waitingReader;
  if (callbacks_.pressFn) callbacks_.pressFn(true);
  if (callbacks_.onState) callbacks_.onState(true, seq, "");
  Log::info("voice: remote down seq=" + std::to_string(seq) +
            " reader=" + (readerActive_ ? "true" : "false"));

  // Armed even when a reader is already there; the expiry then finds another state and returns.
  // The captured seq keeps a timer of an earlier talk from acting on a later one.
  readerWaitWork_ = after(kReaderWait, [seq](VoiceRelay& r) { r.readerWaitExpired(seq); });
  remoteLimit_ = after(kTalkLimit, [seq](VoiceRelay& r) {
    if (r.seq_ == seq && r.remote_ != Remote::idle) r.finish("上限（120 秒）", false);
  });
}

void VoiceRelay::storeChunk(uint32_t seq, uint32_t index, const std::string& pcm) {
  if (seq != seq_ || remote_ == Remote::idle) return;
  // The highest index so far, not a count: a gap in the chunks goes unnoticed, and a late lower
  // index does not move it back.
  lastIndexReceived_ = std::max<int64_t>(lastIndexReceived_, index);
  receivedBytes_ += int64_t(pcm.size());

  // Samples are two bytes: an odd byte waits for the next chunk instead of shifting the rest.
  std::string bytes;
  bytes.reserve(pcm.size() + 1);
  // Example: a chunk of 641 bytes passes on 640 and keeps one; if the next has 639, the kept byte
  // goes in front and 640 pass on.
  if (oddByte_) bytes.push_back(char(*oddByte_));
  bytes += pcm;
  oddByte_.reset();
  if (bytes.size() % 2 != 0) {
    oddByte_ = uint8_t(bytes.back());
    bytes.pop_back();
  }

  if (remote_ == Remote::waitingReader) {
    held_ += bytes;
    if (held_.size() > kMaxBufferedBytes) {
      // Both sizes are even, so the cut falls between two samples.
      held_.erase(0, held_.size() - kMaxBufferedBytes);
      if (!heldOverflowLogged_) Log::warn("voice: held audio over 120 s, oldest dropped");
      heldOverflowLogged_ = true;
    }
  } else {
    appendToFifo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // A chunk that comes after the release may be the one the talk was waiting for.
  checkEnd();
}

void VoiceRelay::up(uint32_t seq, uint32_t lastIndex) {
  if (seq != seq_ || remote_ == Remote::idle) return;
  lastIndexExpected_ = lastIndex;
  // While waiting for a reader the state stays as it is, so that late chunks are still held and
  // releaseHeld can still play them.
  if (remote_ == Remote::streaming) remote_ = Remote::ending;
  endTimeout_ = after(kEndWait, [seq](VoiceRelay& r) { r.endWaitExpired(seq); });
  checkEnd();
}

void VoiceRelay::cancel(uint32_t seq) {
  if (seq == seq_ && remote_ != Remote::idle) finish("取り消し", true);
}

// The chunk the release named is here (chunks may come after the release, even the only one).
bool VoiceRelay::allChunksIn() const {
  // With nothing received the left side is -1, so even a release naming index 0 waits for its
  // chunk.
  return lastIndexExpected_ && lastIndexReceived_ >= *lastIndexExpected_;
}

// Every chunk of the talk is in and all its audio has gone to the output: none waits in the
// FIFO, and none is held back for a reader.
bool VoiceRelay::allPlayed() {
  return remote_ != Remote::idle && held_.empty() && allChunksIn() && fifoEmpty();
}

// Called after each event that can complete a talk: a chunk stored, the release, held audio let
// go, and bytes taken by the output.
void VoiceRelay::checkEnd() {
  if (!allPlayed()) return;
  const uint32_t seq = seq_;
  // The output still plays its last buffers; audio that came meanwhile puts the end off.
  after(kDrainWait, [seq](VoiceRelay& r) {
    // Several of these waits can be pending at once. The first that finds everything played ends
    // the talk; the later ones then find it idle.
    if (r.seq_ == seq && r.allPlayed()) r.finish("離した", false);
  });
}

void VoiceRelay::releaseHeld() {
  if (remote_ != Remote::waitingReader) return;
  if (readerWaitWork_) readerWaitWork_->cancel();
  const auto now = clock_.now();
  // Two bytes per sample: 32000 held bytes / 2 / 16000 * 1000 = 1000 ms.
  Log::info(format("voice: reader ready after %.0f ms, held %.0f ms", msSince(remoteStartedAt_, now),
                   double(held_.size()) / 2.0 / kSampleRate * 1000.0));
  appendToFifo(reinterpret_cast<const uint8_t*>(held_.data()), held_.size());
  held_.clear();
  // Streaming even if the release has already come: the end depends on allPlayed, not on the
  // ending state.
  remote_ = Remote::streaming;
  checkEnd();
}

void VoiceRelay::readerWaitExpired(uint32_t seq) {
  if (seq != seq_ || remote_ != Remote::waitingReader) return;
  Log::info("voice: no reader after 2 s → release");
  // The talk stays active (true) and the text goes along as a notice; the held audio is played all
  // the same.
  if (callbacks_.onState) callbacks_.onState(true, seq_, voice_texts::kNoReader);
  releaseHeld();
}

void VoiceRelay::endWaitExpired(uint32_t seq) {
  if (seq != seq_ || remote_ == Remote::idle) return;
  // Every chunk is here and playing: the drain ends the talk, however long the audio is.
  if (allChunksIn() && output_ && output_->alive()) return;
  finish("終わりの声が届かない", false);
}

// Callers check first that a talk runs, so one talk releases Fn once. The FIFO is emptied here, so
// audio not yet taken by the output is dropped when a talk is cut short.
void VoiceRelay::finish(const std::string& reason, bool escape) {
  if (readerWaitWork_) readerWaitWork_->cancel();
  if (endTimeout_) endTimeout_->cancel();
  if (remoteLimit_) remoteLimit_->cancel();
  remoteLimit_.reset();
  if (escape && callbacks_.tapEscape) callbacks_.tapEscape();
  if (callbacks_.pressFn) callbacks_.pressFn(false);
  char text[256];
  // receivedBytes_ counts what arrived, including audio dropped later; the second figure is the
  // time since the press.
  std::snprintf(text, sizeof text, "voice: remote end seq=%u (%s) audio %.1f s, held %.1f s", seq_,
                reason.c_str(), double(receivedBytes_) / 2.0 / kSampleRate,
                std::chrono::duration<double>(clock_.now() - remoteStartedAt_).count());
  Log::info(text);
  remote_ = Remote::idle;
  clearFifo();
  held_.clear();
  oddByte_.reset();
  if (callbacks_.onState) callbacks_.onState(false, seq_, "");
}

// --- Output and FIFO -----------------------------------------------------------------------

void VoiceRelay::openOutput() {
  // A living stream is kept for the next talk or the microphone; a dead one is replaced.
  if (output_ && output_->alive()) return;
  output_.reset();
  auto sink = config_.audio->sinkByDescription(voice_texts::kDeviceName);
  if (!sink) return;
  std::string error;
  // The server's thread runs fill; the destructor closes the stream before this object goes.
  output_ = config_.audio->play(
      sink->name, PcmFormat{kSampleRate, 1}, kBufferBytes, kBuffers,
      [this](uint8_t* buffer, size_t bytes) { fill(buffer, bytes); }, error);
  if (!output_) {
    Log::info("voice: output queue failed: " + error);
    return;
  }
  {
    std::lock_guard lock(fifo_->lock);
    // Starts the idle period now. With an old time, closeOutputIfIdle could close the new stream
    // at its next look.
    fifo_->lastOutputAt = clock_.now();
  }
  Log::info(std::string("voice: output on (") + voice_texts::kDeviceName + ")");
}

void VoiceRelay::fill(uint8_t* buffer, size_t bytes) {
  size_t taken = 0;
  {
    std::lock_guard lock(fifo_->lock);
    taken = std::min(fifo_->data.size(), bytes);
    if (taken > 0) {
      std::copy_n(fifo_->data.begin(), taken, buffer);
      fifo_->data.erase(fifo_->data.begin(), fifo_->data.begin() + std::ptrdiff_t(taken));
      fifo_->lastOutputAt = clock_.now();
    }
  }
  // Too little audio becomes silence: with 200 bytes waiting for a 640-byte buffer, the last 440
  // are zero.
  std::memset(buffer + taken, 0, bytes - taken);
  // Silent buffers post nothing, so an idle output does not load the queue. The take that empties
  // the FIFO does post, and that is the one checkEnd needs.
  if (taken == 0) return;
  std::weak_ptr<VoiceRelay> weak = weak_from_this();
  q_.post([weak] {
    if (auto self = weak.lock()) self->checkEnd();
  });
}

void VoiceRelay::appendToFifo(const uint8_t* data, size_t bytes) {
  std::lock_guard lock(fifo_->lock);
  fifo_->data.insert(fifo_->data.end(), data, data + bytes);
  if (fifo_->data.size() > kMaxBufferedBytes) {
    // Example: 3,840,000 bytes waiting plus 640 new ones drop the oldest 640.
    const size_t drop = fifo_->data.size() - kMaxBufferedBytes;
    fifo_->data.erase(fifo_->data.begin(), fifo_->data.begin() + std::ptrdiff_t(drop));
    if (!fifo_->overflowLogged) Log::warn("voice: audio waiting over 120 s, oldest dropped");
    fifo_->overflowLogged = true;
  }
}

void VoiceRelay::clearFifo() {
  std::lock_guard lock(fifo_->lock);
  fifo_->data.clear();
  // Lets the next overflow be logged again.
  fifo_->overflowLogged = false;
}

bool VoiceRelay::fifoEmpty() {
  std::lock_guard lock(fifo_->lock);
  return fifo_->data.empty();
}

// --- The reader watch ----------------------------------------------------------------------

void VoiceRelay::startWatch() {
  watchTimer_ = after(kWatchFirst, [](VoiceRelay& r) { r.watchTick(); });
}

// Looks the device up anew each time, so one that has been removed counts as having no reader.
bool VoiceRelay::readerPresent() {
  auto sink = config_.audio->sinkByDescription(voice_texts::kDeviceName);
  return sink && config_.audio->monitorHasReader(*sink);
}

void VoiceRelay::watchTick() {
  const bool present = readerPresent();
  // Acts on changes alone; a steady reader causes no work beyond the look itself.
  if (present != readerActive_) {
    readerActive_ = present;
    Log::info(std::string("voice: reader ") + (present ? "started" : "stopped") +
              " (remote=" + name(remote_) + ")");
    // The delayed stop lets a reader that returns within 300 ms keep the recording, because
    // startMic cancels the pending stop.
    if (!present && remote_ == Remote::idle) stopMic(false);
    // Leaves the state at streaming, so the microphone check below does not also apply.
    if (present && remote_ == Remote::waitingReader) releaseHeld();
    if (present && remote_ == Remote::idle) startMic();
  }
  closeOutputIfIdle();
  // Armed again after the work is done, so a slow look delays the next one instead of overlapping
  // it.
  watchTimer_ = after(kWatchEvery, [](VoiceRelay& r) { r.watchTick(); });
}

void VoiceRelay::closeOutputIfIdle() {
  // A running microphone relay keeps the output open even when no audio has passed for a while.
  if (remote_ != Remote::idle || mic_ || !output_) return;
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lock(fifo_->lock);
    last = fifo_->lastOutputAt;
  }
  // lastOutputAt moves when fill takes real audio, not silence, so this measures 5 s without sound
  // to play.
  if (clock_.now() - last <= kIdleClose) return;
  output_.reset();
  Log::info("voice: output off");
}

}  // namespace tavrin
