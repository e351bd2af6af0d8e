// The microphone relay of the voice relay: while a reader records from "BlackHole 2ch" and no
// talk from the device runs, the computer's default input is recorded at the relay's format
// (the sound server converts) and played into the same FIFO.
#include "features/voice_relay.h"

#include "hostcore/log.h"

namespace tavrin {

namespace {
constexpr auto kMicStopDelay = std::chrono::milliseconds(300);
}

// The computer's own microphone: the default input, unless that is an output's monitor (with no
// capture device the sound server makes the default output's monitor the default input, and
// relaying it would dictate the computer's own sound; the monitor of "BlackHole 2ch" would play
// the device back into itself), else the first input that is no monitor. None, with one log
// line why, when every input is a monitor.
std::optional<AudioInput> VoiceRelay::microphone() {
  auto chosen = config_.audio->defaultInput();
  if (chosen && !chosen->isMonitor()) return chosen;
  for (auto& input : config_.audio->inputs())
    if (!input.isMonitor()) return input;
  const auto device = config_.audio->sinkByDescription(voice_texts::kDeviceName);
  if (!chosen || (device && chosen->monitorOf == device->name))
    Log::info("voice: default input is BlackHole or missing → no mic relay");
  else
    Log::info("voice: no microphone, only the monitors of outputs → no mic relay");
  return std::nullopt;
}

void VoiceRelay::startMic() {
  if (micStopWork_) micStopWork_->cancel();
  micStopWork_.reset();
  if (mic_) return;

  const auto input = microphone();
  if (!input) return;
  std::string error;
  // The server's thread delivers the bytes; the destructor closes the stream before this
  // object goes.
  auto mic = config_.audio->record(
      input->name, PcmFormat{kSampleRate, 1},
      [this](const uint8_t* data, size_t bytes) {
        std::weak_ptr<VoiceRelay> weak = weak_from_this();
        q_.post([weak, chunk = std::string(reinterpret_cast<const char*>(data), bytes)]() mutable {
          if (auto self = weak.lock()) self->micData(std::move(chunk));
        });
      },
      error);
  if (!mic) {
    Log::info("voice: mic start failed: " + error);
    return;
  }
  mic_ = std::move(mic);
  clearFifo();
  openOutput();
  Log::info("voice: mic relay on (" + (input->description.empty() ? "?" : input->description) + ")");
}

void VoiceRelay::micData(std::string bytes) {
  // During a talk from the device only its audio plays.
  if (!mic_ || remote_ != Remote::idle) return;
  appendToFifo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() & ~size_t(1));
}

void VoiceRelay::stopMic(bool now) {
  if (!mic_) return;
  if (micStopWork_) micStopWork_->cancel();
  micStopWork_.reset();
  auto stop = [](VoiceRelay& r) {
    r.micStopWork_.reset();
    if (!r.mic_) return;
    r.mic_.reset();
    Log::info("voice: mic relay off");
  };
  if (now) {
    stop(*this);
  } else {
    micStopWork_ = after(kMicStopDelay, stop);
  }
}

}  // namespace tavrin
