#include "app/desktop_app_features.h"

#include "session/session_manager.h"

namespace tavrin {

// Host audio.

void DesktopAppFeatures::restoreHostAudioIfLeft() {
  if (seams_.audio) seams_.audio->hostAudio->restoreIfLeft();
}

void DesktopAppFeatures::setHostAudioMuted(bool muted) {
  if (seams_.audio) seams_.audio->hostAudio->set(muted);
}

// File transfers.

void DesktopAppFeatures::hookFileTransfers(SessionManager& session, FileReports reports) {
  AppFeatures::hookFileTransfers(session, std::move(reports));
}

void DesktopAppFeatures::installDropTarget(std::function<bool()> canAccept,
                                           std::function<void(const Files&)> onFiles) {
  AppFeatures::installDropTarget(std::move(canAccept), std::move(onFiles));
}

void DesktopAppFeatures::sendFiles(SessionManager& session, const Files& files) {
  AppFeatures::sendFiles(session, files);
}

// Screen shield.

void DesktopAppFeatures::turnOffShield(SessionManager& session) {
  AppFeatures::turnOffShield(session);
}

// Measurement mode.

void DesktopAppFeatures::setMeasurementMode(SessionManager& session, bool on) {
  AppFeatures::setMeasurementMode(session, on);
}

}  // namespace tavrin
