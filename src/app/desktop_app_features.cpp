#include "app/desktop_app_features.h"

#include "app/status_item_drop.h"
#include "features/screen_shield.h"
#include "session/session_shield_desktop.h"
#include "session/session_manager.h"

namespace tavrin {

// Host audio.

void DesktopAppFeatures::restoreHostAudioIfLeft() {
  if (seams_.audio) seams_.audio->hostAudio->restoreIfLeft();
}

void DesktopAppFeatures::setHostAudioMuted(bool muted) {
  if (seams_.audio) seams_.audio->hostAudio->set(muted);
}

// The end of the host.

// What the user sees first, the sound last: the sound server is the one that may not answer,
// and it is given only what is left of the quit's time.
void DesktopAppFeatures::restoreDesktop(std::chrono::steady_clock::time_point deadline) {
  endScreenShieldForQuit(seams_, deadline);
  if (!seams_.audio) return;
  seams_.audio->system->endCallsBy(deadline);
  seams_.audio->hostAudio->set(false);
}

// File transfers.

void DesktopAppFeatures::hookFileTransfers(SessionManager& session, FileReports reports) {
  if (!seams_.files) return;
  FileTransferManager::Reports hooks;
  hooks.onChange = std::move(reports.onChange);
  hooks.onReceived = std::move(reports.onReceived);
  hooks.onSent = std::move(reports.onSent);
  seams_.files->setReports(std::move(hooks));
}

void DesktopAppFeatures::installDropTarget(std::function<bool()> canAccept,
                                           std::function<void(const Files&)> onFiles) {
  StatusItemDrop::install(std::move(canAccept), std::move(onFiles));
}

void DesktopAppFeatures::sendFiles(SessionManager& session, const Files& files) {
  session.sendFiles(files);
}

// Screen shield.

void DesktopAppFeatures::turnOffShield(SessionManager& session) {
  auto shield = seams_.features.shield;
  session.queue().post([shield] { shield->turnOff(); });
}

// Measurement mode.

void DesktopAppFeatures::setMeasurementMode(SessionManager& session, bool on) {
  session.setMeasurementMode(on);
}

}  // namespace tavrin
