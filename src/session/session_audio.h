#pragma once
// The session's sound features on this computer's sound server: the push-to-talk voice relay
// (with its microphone relay) and the host audio mute, built on one PulseAudio client and
// plugged into the session's seams. The application reaches the same mute object for its
// start-up restore and for Quit.

#include <memory>

#include "features/host_audio_mute.h"
#include "features/voice_relay.h"
#include "platform/audio_system.h"
#include "session/session_features.h"

namespace tavrin {

class SessionManager;

struct DesktopAudio {
  std::shared_ptr<AudioSystem> system;  // the sound server both use
  std::shared_ptr<VoiceRelay> voice;
  std::shared_ptr<HostAudioMute> hostAudio;  // calls on the main runner
};

// Builds both features on `audio` (PulseAudio when empty) and plugs them in: the voice seam of
// `features`, and the mute behind its desktop seam (the desktop's other calls still reach the
// seam that was there). `main` is the application's main runner.
std::shared_ptr<DesktopAudio> makeDesktopAudio(SessionFeatures& features, TaskRunner& main,
                                               std::shared_ptr<AudioSystem> audio = {});

// Gives the voice relay its keys (Fn and Escape through the session's input injector, on the
// input queue) and its state reports (voice_state on the control channel).
void connectDesktopAudio(DesktopAudio& audio, const std::shared_ptr<SessionManager>& manager);

}  // namespace tavrin
