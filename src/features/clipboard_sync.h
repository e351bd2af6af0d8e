#pragma once
// Clipboard sync: while the connected device has clipboard sharing switched on, every new text
// or image copied on this computer goes to the session (`onLocalChange`, `onLocalImage`), and
// text and images from the device are put on the clipboard.
//
// Owned by the session's desktop seams (created with std::make_shared), used only on the main
// runner (the GUI thread in the application): every operation, the poll timer and both
// callbacks run there. The clipboard is watched by checking its change count every 0.5 s while
// running; content is read only after the count moved, so what the clipboard holds when sharing
// starts is never sent.
//
// What is never sent: content marked as concealed, transient or auto-generated
// (org.nspasteboard.*Type) or carrying the password-manager hint "x-kde-passwordManagerHint" =
// "secret"; copied files other than exactly one image file (not even their text); text above
// 1,000,000 UTF-8 bytes and images above 20 MiB (logged). Logs name the clipboard's types,
// never its content.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pasteboard.h"

namespace tavrin {

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
 public:
  static constexpr size_t kMaxTextBytes = 1'000'000;
  static constexpr size_t kMaxImageBytes = 20 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kPollInterval{500};

  // `timers` fires on the main runner and must outlive this object.
  ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, TimerSource& timers);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // New local text (UTF-8, 1 to 1,000,000 bytes) and new local images (PNG) to send.
  std::function<void(std::string)> onLocalChange;
  std::function<void(std::vector<uint8_t>)> onLocalImage;

  // Starts watching from the clipboard's state now; nothing when already running.
  void start();
  // Stops watching; the remembered text and image survive for the next start.
  void stop();
  bool running() const { return running_; }

  // Text from the device: put on the clipboard while running, when 1 to 1,000,000 bytes long
  // and different from the clipboard's text.
  void applyRemote(const std::string& text);
  // An image (PNG) from the device: put on the clipboard while running.
  void applyRemoteImage(const std::vector<uint8_t>& png);

 private:
  using Digest = std::string;
  void scheduleTick();
  void poll();
  bool marked(const std::vector<std::string>& types);
  void sendText(std::string text, const std::vector<std::string>& types);
  void sendImage(std::string png);
  std::optional<std::string> imageFileAsPng(const std::string& path);
  std::optional<std::string> pngData(const std::vector<std::string>& types);

  std::shared_ptr<Pasteboard> pasteboard_;
  TimerSource& timers_;
  std::shared_ptr<Cancelable> timer_;
  bool running_ = false;
  uint64_t lastChangeCount_ = 0;
  std::optional<size_t> lastHash_;        // text last seen, sent or applied
  std::optional<Digest> lastImageHash_;   // SHA-256 of the image last sent or applied
};

}  // namespace tavrin
