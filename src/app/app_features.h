#pragma once
// The application's hooks into the host features that arrive with their own components (host
// audio, file transfer, the tray's drop target). Each call has a do-nothing default, so the
// application runs complete before those components plug in.
//
// Threads: every call on the main (GUI) thread; callbacks handed over must be called there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "features/file_transfer_item.h"

namespace tavrin {

class SessionManager;

class AppFeatures {
 public:
  using Files = std::vector<std::filesystem::path>;
  struct FileReports {
    std::function<void(const std::filesystem::path& saved)> onReceived;
    std::function<void(const std::string& name, bool ok, const std::string& error)> onSent;
    std::function<void(const std::vector<FileTransferItem>& list)> onChange;  // the rows
  };

  virtual ~AppFeatures() = default;
  // Start-up: restores an output mute or volume an earlier run left saved.
  virtual void restoreHostAudioIfLeft() {}
  // Turns muting for streaming on or off (off restores the saved output).
  virtual void setHostAudioMuted(bool muted) {}
  // The end of the host, once the session layer has stopped (and again after its last posted
  // work ran): puts back everything the session's features changed on this computer, in the
  // order that keeps the screen safe: the virtual monitor and the layout that mirrored it,
  // then the shield's panels, windows and pointer, then host audio. A shield that is up comes
  // down only once the screen is locked or the displays asleep, else stays black. Every wait
  // ends by `deadline`: what the sound server has not taken by then stays recorded for the
  // next start. Calling it again when nothing is left changes nothing.
  virtual void restoreDesktop(std::chrono::steady_clock::time_point deadline) {}
  // Start-up, with a session manager: the session's file transfer reports.
  virtual void hookFileTransfers(SessionManager& session, FileReports reports) {}
  // Start-up, with a session manager: the drop target on the tray icon.
  virtual void installDropTarget(std::function<bool()> canAccept,
                                 std::function<void(const Files&)> onFiles) {}
  // Hands files to the session for sending to the connected device.
  virtual void sendFiles(SessionManager& session, const Files& files) {}
  // The panel's "隠すのをやめる": takes the screen shield down.
  virtual void turnOffShield(SessionManager& session) {}
  // Measurement mode for the session (the measurement patch), at start-up and on every change.
  virtual void setMeasurementMode(SessionManager& session, bool on) {}
};

}  // namespace tavrin
