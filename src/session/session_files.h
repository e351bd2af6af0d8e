#pragma once
// The session's file transfers on this computer: the transfer manager with its real folders,
// built with the other desktop seams and bound to the session manager's queue once it exists.

#include <memory>

#include "features/file_transfer_manager.h"
#include "platform/serial_queue.h"
#include "session/session_features.h"

namespace tavrin {

// The transfer manager as the session drives it: every call goes straight to the manager, on
// the queue the seam names.
class ManagerSessionFiles final : public SessionFiles {
 public:
  explicit ManagerSessionFiles(std::shared_ptr<FileTransferManager> manager)
      : manager_(std::move(manager)) {}
  void attach(std::shared_ptr<ControlChannel> channel, double rateBytesPerSec) override {
    manager_->attach(std::move(channel), rateBytesPerSec);
  }
  void send(const std::vector<std::filesystem::path>& files) override { manager_->send(files); }
  void cancel(const std::string& id) override { manager_->cancel(id); }
  void clearFinished() override { manager_->clearFinished(); }
  void detach() override { manager_->detach(); }
  void reset() override { manager_->reset(); }
  void sendClipboardImage(std::vector<uint8_t> png) override {
    manager_->sendClipboardImage(std::move(png));
  }
  void setClipboardHooks(std::function<void(std::vector<uint8_t>)> onImage,
                         std::function<bool()> accept) override {
    manager_->setClipboardHooks(std::move(onImage), std::move(accept));
  }

 private:
  std::shared_ptr<FileTransferManager> manager_;
};

struct DesktopSeams;
class SessionManager;

// Creates the file transfer manager (seams.files) and makes it the session's file seam.
// `main` receives the transfer list and the reports.
void addFileTransfers(DesktopSeams& seams, TaskRunner& main);

// Gives the manager the session queue, its timers and clock; before the session starts.
void bindFileTransfers(DesktopSeams& seams, const std::shared_ptr<SessionManager>& manager);

}  // namespace tavrin
