#include "platform/linux/dbus_user_activity.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

namespace tavrin {

std::optional<std::string> DBusUserActivity::declare(std::string_view) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return "no session bus";
  const QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
      QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("SimulateUserActivity"));
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorName().toStdString();
  return std::nullopt;
}

}  // namespace tavrin
