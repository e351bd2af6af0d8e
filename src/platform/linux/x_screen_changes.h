#pragma once
// Screen configuration changes from the X server: RandR screen, CRTC, output and monitor
// notifications, read on a thread with its own connection.

#include <string>

#include "platform/screen_changes.h"

namespace tavrin {

class XScreenChanges final : public ScreenChanges {
 public:
  // `display` empty: $DISPLAY.
  explicit XScreenChanges(std::string display = {}) : display_(std::move(display)) {}
  std::unique_ptr<Watch> watch(std::function<void()> onChange) override;

 private:
  std::string display_;
};

}  // namespace tavrin
