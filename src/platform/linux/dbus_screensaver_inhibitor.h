#pragma once
// Keeps the display from sleeping through org.freedesktop.ScreenSaver.Inhibit on the session
// bus. The desktop ties each inhibition to our bus connection, so it also ends when the
// process does. Blocking calls; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

class ScreenSaverInhibitor {
 public:
  // The cookie of the new inhibition; nullopt when no screen saver service answers.
  static std::optional<uint32_t> inhibit(const std::string& application, const std::string& reason);
  static bool uninhibit(uint32_t cookie);
};

}  // namespace tavrin
