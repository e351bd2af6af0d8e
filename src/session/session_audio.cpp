/*
 * Builds the push-to-talk relay and the host audio mute on one AudioSystem and puts them behind
 * the session's voice and desktop seams. Setup has two steps, because the session manager takes
 * part only in the second: makeDesktopAudio fills the features, then connectDesktopAudio gives the
 * relay callbacks that reach back into the manager. From then on messages flow down through the
 * seams, while key presses and state reports flow up through the callbacks.
 */
#include "session/session_audio.h"

#include "hostcore/mac_keys.h"
#include "platform/linux/pulse_audio_system.h"
#include "session/session_manager.h"

namespace tavrin {

namespace {

class RelaySessionVoice final : public SessionVoice {
 public:
  explicit RelaySessionVoice(std::shared_ptr<VoiceRelay> relay) : relay_(std::move(relay)) {}
  void ptt(const KVLVoicePtt& message) override { relay_->ptt(message); }
  void chunk(const KVLVoiceChunk& message) override { relay_->chunk(message); }
  void sessionEnded() override { relay_->sessionEnded(); }

 private:
  std::shared_ptr<VoiceRelay> relay_;
};

// The desktop seam with the host audio mute in it; every other call goes to the seam it wraps.
class MutingSessionDesktop final : public SessionDesktop {
 public:
  MutingSessionDesktop(std::shared_ptr<SessionDesktop> inner, std::shared_ptr<HostAudioMute> mute)
      : inner_(std::move(inner)), mute_(std::move(mute)) {}
  void setProbeLevel(uint32_t level) override { inner_->setProbeLevel(level); }
  void hidePatch() override { inner_->hidePatch(); }
  std::optional<std::pair<float, float>> showPatch(uint32_t displayID) override {
    return inner_->showPatch(displayID);
  }
  void setHostAudioMuted(bool muted) override { mute_->set(muted); }

 private:
  std::shared_ptr<SessionDesktop> inner_;
  std::shared_ptr<HostAudioMute> mute_;
};

}  // namespace

std::shared_ptr<DesktopAudio> makeDesktopAudio(SessionFeatures& features, TaskRunner& main,
                                               std::shared_ptr<AudioSystem> audio) {
  if (!audio) audio = std::make_shared<PulseAudioSystem>();
  auto result = std::make_shared<DesktopAudio>();
  result->system = audio;
  result->voice = VoiceRelay::create({audio, nullptr, nullptr});
  result->hostAudio = std::make_shared<HostAudioMute>(audio, main);
  features.voice = std::make_shared<RelaySessionVoice>(result->voice);
  // The old desktop seam is read before the pointer is replaced, so the wrapper keeps it as its
  // inner object. A desktop seam assigned after this call would lose the mute.
  features.desktop = std::make_shared<MutingSessionDesktop>(features.desktop, result->hostAudio);
  return result;
}

void connectDesktopAudio(DesktopAudio& audio, const std::shared_ptr<SessionManager>& manager) {
  // The manager's features lead to the relay through the voice seam, so a strong pointer in these
  // callbacks would keep both alive in a cycle. Once the manager is gone, the callbacks do
  // nothing.
  std::weak_ptr<SessionManager> weak = manager;
  VoiceRelay::Callbacks callbacks;
  callbacks.pressFn = [weak](bool down) {
    auto m = weak.lock();
    if (!m) return;
    auto input = m->features().input;
    // The task holds its own reference to the input object, which therefore outlives the wait in
    // the queue. A press sends Fn down with kFlagFn set; the release sends it up with flags 0.
    m->inputQueue().post([input, down] {
      input->key(MacKeys::Key::function, down, down ? MacKeys::kFlagFn : 0);
    });
  };
  callbacks.tapEscape = [weak] {
    auto m = weak.lock();
    if (!m) return;
    auto input = m->features().input;
    m->inputQueue().post([input] { input->tapKey(MacKeys::Key::escape, 0); });
  };
  callbacks.onState = [weak](bool active, uint32_t seq, const std::string& error) {
    auto m = weak.lock();
    if (!m) return;
    KVLEnvelope envelope;
    auto* state = envelope.mutable_voice_state();
    state->set_active(active);
    state->set_seq(seq);
    state->set_error(error);
    m->sendControl(std::move(envelope));
  };
  audio.voice->setCallbacks(std::move(callbacks));
}

}  // namespace tavrin
