/*
 * Records what the default output plays and hands it on as float blocks stamped with the monotonic
 * clock. start() connects to the sound server, opens a record stream and returns once both are
 * ready, or throws with everything taken down again. From then on PulseAudio's own thread runs
 * onRead, which calls the block callback with the loop locked. stopLoop() joins that thread before
 * the stream, context and loop are freed, so the order there matters.
 */
#include "platform/linux/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <time.h>

namespace tavrin {
namespace {
constexpr const char* kMonitorSource = "@DEFAULT_MONITOR@";
constexpr auto kConnectTimeout = std::chrono::seconds(5);

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}
}  // namespace

PulseAudioCapture::PulseAudioCapture(const char* applicationName) : appName_(applicationName) {}

PulseAudioCapture::~PulseAudioCapture() { stopLoop(); }

// Shared by the destructor and a failed start(). Call it without the loop's lock, since it waits
// for the loop's thread, which needs that lock to finish. Null pointers mark what was not made, so
// it works after a partial start.
void PulseAudioCapture::stopLoop() {
  if (loop_ == nullptr) return;
  // Stopping the loop joins its thread: no read callback runs after this.
  pa_threaded_mainloop_stop(loop_);
  if (stream_) {
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

void PulseAudioCapture::onRead(pa_stream* stream, size_t, void* self) {
  auto* capture = static_cast<PulseAudioCapture*>(self);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0) return;
    if (bytes == 0) return;  // nothing buffered
    AudioBlock block;
    block.channels = kChannels;
    block.sampleRate = kSampleRate;
    block.frames = int(bytes / (sizeof(float) * kChannels));
    // The stamp is the time the block was read, not the time its sound was played.
    block.ptsNs = monotonicNs();
    if (data != nullptr) {
      block.samples.assign(static_cast<const float*>(data), static_cast<const float*>(data) + size_t(block.frames) * kChannels);
    } else {
      block.samples.assign(size_t(block.frames) * kChannels, 0.0f);  // a hole: silence
    }
    // A hole has a length too and must be dropped like real data; without the drop the next peek
    // would return the same fragment again.
    pa_stream_drop(stream);
    if (block.frames > 0 && capture->onBlock_) capture->onBlock_(std::move(block));
  }
}

void PulseAudioCapture::start(std::function<void(AudioBlock)> onBlock) {
  onBlock_ = std::move(onBlock);
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw std::runtime_error("audio: cannot create the PulseAudio main loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), appName_.c_str());
  // The error text is read before stopLoop() frees the context, and the lock is released before
  // the thread is joined. It always throws, so the lines after a call to it do not run.
  auto fail = [this](const std::string& what) {
    std::string text = "audio: " + what;
    if (context_) text += std::string(": ") + pa_strerror(pa_context_errno(context_));
    pa_threaded_mainloop_unlock(loop_);
    stopLoop();
    throw std::runtime_error(text);
  };
  pa_threaded_mainloop_lock(loop_);
  if (pa_threaded_mainloop_start(loop_) < 0) fail("cannot start the PulseAudio main loop");
  if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
    fail("cannot connect to the sound server");
  pa_context_set_state_callback(
      context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      loop_);
  // One deadline, set before the first wait, covers the connection and the stream together.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // Waits, with the loop unlocked, until `state` says ready (true), failed (false) or the
  // deadline passed.
  auto waitReady = [&](const std::function<std::optional<bool>()>& state, const std::string& what) {
    while (true) {
      if (auto ready = state()) {
        if (*ready) return;
        fail(what);
      }
      if (std::chrono::steady_clock::now() > deadline) fail(what + " (no answer)");
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pa_threaded_mainloop_lock(loop_);
    }
  };
  waitReady(
      [&]() -> std::optional<bool> {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(state)) return false;
        return std::nullopt;
      },
      "cannot connect to the sound server");
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(kSampleRate), uint8_t(kChannels)};
  stream_ = pa_stream_new(context_, "Tavrin Host system audio", &spec, nullptr);
  if (!stream_) fail("cannot create the record stream");
  pa_stream_set_read_callback(stream_, &PulseAudioCapture::onRead, this);
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      loop_);
  // Small fragments: about 10 ms per block.
  pa_buffer_attr attr;
  // All bits set leaves a field to the server's default; only fragsize is then chosen. 10 ms at 48
  // kHz is 480 frames of 8 bytes, so 3840 bytes.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = uint32_t(pa_usec_to_bytes(10'000, &spec));
  if (pa_stream_connect_record(stream_, kMonitorSource, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    fail("cannot record the default sink's monitor");
  waitReady(
      [&]() -> std::optional<bool> {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(state)) return false;
        return std::nullopt;
      },
      "cannot record the default sink's monitor");
  pa_threaded_mainloop_unlock(loop_);
}

}  // namespace tavrin
