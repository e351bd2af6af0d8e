/*
 * Makes one blocking call to the desktop's screen saver service over a private session bus
 * connection that closes on return; nullopt means success, otherwise the text of the failure comes
 * back.
 */
#include "platform/linux/dbus_user_activity.h"

#include "platform/linux/gdbus_call.h"

namespace tavrin {

std::optional<std::string> DBusUserActivity::declare(std::string_view) {
  std::string failure = "no session bus";
  gdbus::Connection bus = gdbus::openBus(gdbus::Bus::session, &failure);
  if (!bus) return failure;
  if (!gdbus::call(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                   "org.freedesktop.ScreenSaver", "SimulateUserActivity", nullptr, nullptr,
                   &failure, 5000))
    return failure;
  return std::nullopt;
}

}  // namespace tavrin
