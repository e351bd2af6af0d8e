#pragma once
// The application's feature hooks on this computer's desktop: host audio, file transfers and
// their drop target, the screen shield, measurement mode and the host's end, each reaching the
// feature object that the desktop seams built for the session.
//
// Threads: every call on the main (GUI) thread, as AppFeatures says.

#include "app/app_features.h"
#include "session/session_desktop.h"

namespace tavrin {

class DesktopAppFeatures final : public AppFeatures {
 public:
  // `seams` must outlive this object.
  explicit DesktopAppFeatures(DesktopSeams& seams) : seams_(seams) {}

  void restoreHostAudioIfLeft() override;

  void setHostAudioMuted(bool muted) override;

  void restoreDesktop(std::chrono::steady_clock::time_point deadline) override;

  void hookFileTransfers(SessionManager& session, FileReports reports) override;

  void installDropTarget(std::function<bool()> canAccept,
                         std::function<void(const Files&)> onFiles) override;

  void sendFiles(SessionManager& session, const Files& files) override;

  void turnOffShield(SessionManager& session) override;

  void setMeasurementMode(SessionManager& session, bool on) override;

 private:
  DesktopSeams& seams_;
};

}  // namespace tavrin
