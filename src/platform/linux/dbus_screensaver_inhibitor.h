#pragma once
// Keeps the display from sleeping through org.freedesktop.ScreenSaver.Inhibit on the session
// bus. The desktop ties each inhibition to the bus connection it was asked on; each one keeps
// its own connection, so it ends at uninhibit or when the process does. Blocking calls; any
// thread.

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

class ScreenSaverInhibitor {
 public:
  // The cookie of the new inhibition; nullopt when no screen saver service answers.
  static std::optional<uint32_t> inhibit(const std::string& application, const std::string& reason);
  // False when the release call failed or the cookie is not one of ours; the inhibition ends
  // either way.
  static bool uninhibit(uint32_t cookie);
};

}  // namespace tavrin
