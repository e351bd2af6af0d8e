// The microphone relay of the voice relay: while a reader records from "BlackHole 2ch" and no
// talk from the device runs, the computer's default input is recorded at the relay's format
// (the sound server converts) and played into the same FIFO.
#include "features/voice_relay.h"

#include "hostcore/log.h"

namespace tavrin {

namespace {
constexpr auto kMicStopDelay = std::chrono::milliseconds(300);
}

void VoiceRelay::startMic() {
  if (micStopWork_) micStopWork_->cancel();
  micStopWork_.reset();
  if (mic_) return;

  const auto input = config_.audio->defaultInput();
  const auto device = config_.audio->sinkByDescription(voice_texts::kDeviceName);
  // Recording the device's own monitor would play it back into itself.
  if (!input || (device && input->monitorOf == device->name)) {
    Log::info("voice: default input is BlackHole or missing → no mic relay");
    return;
  }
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
