// The session's clipboard: the desktop seam and its wiring to the control channel and the
// file transfers.
#include "session/session_clipboard.h"

#include "protocol/text.h"
#include "session/session_manager.h"

namespace tavrin {

std::shared_ptr<SessionClipboard> makeDesktopClipboard(TimerSource& mainTimers,
                                                       std::shared_ptr<Pasteboard> pasteboard) {
  if (!pasteboard) return std::make_shared<SessionClipboard>();
  return std::make_shared<SyncSessionClipboard>(
      std::make_shared<ClipboardSync>(std::move(pasteboard), mainTimers));
}

void SessionManager::wireClipboard() {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  // Local text goes on the control channel; local images go through the file transfers.
  features_.clipboard->setLocalHandlers(
      [weak](std::string text) {
        auto self = weak.lock();
        if (!self) return;
        KVLEnvelope envelope;
        envelope.mutable_clipboard()->set_text(protocol::validUtf8(text));
        self->sendControl(std::move(envelope));
      },
      [weak](std::vector<uint8_t> png) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.post([weak, png = std::move(png)]() mutable {
          if (auto manager = weak.lock())
            manager->features_.files->sendClipboardImage(std::move(png));
        });
      });
  // Images from the device arrive on the main queue; offers are taken only while the device
  // has sharing on.
  std::weak_ptr<SessionClipboard> clipboard = features_.clipboard;
  features_.files->setClipboardHooks(
      [clipboard](std::vector<uint8_t> png) {
        if (auto c = clipboard.lock()) c->applyRemoteImage(png);
      },
      [weak] {
        auto self = weak.lock();
        return self != nullptr && self->clipboardOn_;
      });
}

}  // namespace tavrin
