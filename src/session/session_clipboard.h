#pragma once
// Clipboard sync as the session drives it: the seam over ClipboardSync on the application's
// main runner. The session manager wires it to the control channel (text) and to the file
// transfers (images) when it is created; see SessionManager::wireClipboard.

#include <memory>

#include "features/clipboard_sync.h"
#include "platform/clock.h"
#include "platform/pasteboard.h"
#include "session/session_features.h"

namespace tavrin {

class SyncSessionClipboard final : public SessionClipboard {
 public:
  explicit SyncSessionClipboard(std::shared_ptr<ClipboardSync> sync) : sync_(std::move(sync)) {}
  void applyRemote(const std::string& text) override { sync_->applyRemote(text); }
  void applyRemoteImage(const std::vector<uint8_t>& png) override { sync_->applyRemoteImage(png); }
  void start() override { sync_->start(); }
  void stop() override { sync_->stop(); }
  void setLocalHandlers(std::function<void(std::string)> onText,
                        std::function<void(std::vector<uint8_t>)> onImage) override {
    sync_->onLocalChange = std::move(onText);
    sync_->onLocalImage = std::move(onImage);
  }

 private:
  std::shared_ptr<ClipboardSync> sync_;
};

// Clipboard sync on `pasteboard`, polled with `mainTimers` (firing on the main runner). Without
// a pasteboard the session has no clipboard (the do-nothing seam).
std::shared_ptr<SessionClipboard> makeDesktopClipboard(TimerSource& mainTimers,
                                                       std::shared_ptr<Pasteboard> pasteboard);

}  // namespace tavrin
