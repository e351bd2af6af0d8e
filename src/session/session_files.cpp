/*
 * Builds the file transfer manager and its session seam first, then binds it to the session
 * manager; bindFileTransfers called before addFileTransfers finds no manager and does nothing.
 */
#include "session/session_files.h"

#include "session/session_desktop.h"
#include "session/session_manager.h"

namespace tavrin {

void addFileTransfers(DesktopSeams& seams, TaskRunner& main) {
  FileTransferManager::Config config;
  config.main = &main;
  seams.files = FileTransferManager::create(std::move(config));
  seams.features.files = std::make_shared<ManagerSessionFiles>(seams.files);
}

void bindFileTransfers(DesktopSeams& seams, const std::shared_ptr<SessionManager>& manager) {
  // Desktop seams without a transfer manager are accepted here.
  if (seams.files)
    seams.files->bind(manager->queue(), manager->timers(), manager->clock(), manager);
}

}  // namespace tavrin
