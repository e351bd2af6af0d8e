#pragma once
// The session's file transfers on this computer: the transfer manager with its real folders,
// built with the other desktop seams and bound to the session manager's queue once it exists.

#include <memory>

#include "platform/serial_queue.h"

namespace tavrin {

struct DesktopSeams;
class SessionManager;

// Creates the file transfer manager (seams.files) and makes it the session's file seam.
// `main` receives the transfer list and the reports.
void addFileTransfers(DesktopSeams& seams, TaskRunner& main);

// Gives the manager the session queue, its timers and clock; before the session starts.
void bindFileTransfers(DesktopSeams& seams, const std::shared_ptr<SessionManager>& manager);

}  // namespace tavrin
