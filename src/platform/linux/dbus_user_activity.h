#pragma once
// UserActivity over D-Bus: org.freedesktop.ScreenSaver.SimulateUserActivity on the session bus
// (the desktop then wakes the screen and restarts its idle timer). The reason has no place in
// that call; the display-wake log names it. Blocking call; any thread.

#include "platform/display_power.h"

namespace tavrin {

class DBusUserActivity final : public UserActivity {
 public:
  std::optional<std::string> declare(std::string_view reason) override;
};

}  // namespace tavrin
