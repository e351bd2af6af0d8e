#pragma once
// The seams display wake needs. DisplayPower: the display's power state (DPMS) and the screen
// saver, and putting the displays to sleep (the lock's fallback); Linux backend platform/linux/x_display_power.h. UserActivity: telling the desktop the
// user is active (org.freedesktop.ScreenSaver.SimulateUserActivity); Linux backend
// platform/linux/dbus_user_activity.h. Fakes: platform/fake/fake_display_power.h. Any thread,
// one call at a time.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  // DPMS is enabled and its level is not On; false on a server without DPMS.
  virtual bool isAsleep() = 0;
  // Forces the DPMS level to On (when the server has DPMS) and resets the screen saver.
  virtual void wake() = 0;
  // Puts every display to sleep now: DPMS Off where the server has DPMS, else the server's own
  // screen saver forced on (it blanks the screens until the next input). nullopt once the
  // server reports the displays asleep or blanked, else what failed.
  virtual std::optional<std::string> sleep() = 0;
  // Whether the displays are still as sleep() left them: DPMS enabled with a level other than
  // On, or the server's screen saver on. Any input since (a key, a pointer move) ends both.
  virtual bool sleeping() = 0;
};

class UserActivity {
 public:
  virtual ~UserActivity() = default;
  // Declares user activity; nullopt on success, else what failed.
  virtual std::optional<std::string> declare(std::string_view reason) = 0;
};

}  // namespace tavrin
