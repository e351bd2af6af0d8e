#include "platform/linux/dbus_screensaver_inhibitor.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusReply>

namespace tavrin {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

}  // namespace

std::optional<uint32_t> ScreenSaverInhibitor::inhibit(const std::string& application,
                                                      const std::string& reason) {
  QDBusInterface screenSaver(kService, kPath, kInterface, QDBusConnection::sessionBus());
  if (!screenSaver.isValid()) return std::nullopt;
  QDBusReply<uint> reply = screenSaver.call(QStringLiteral("Inhibit"),
                                            QString::fromStdString(application),
                                            QString::fromStdString(reason));
  if (!reply.isValid()) return std::nullopt;
  return reply.value();
}

bool ScreenSaverInhibitor::uninhibit(uint32_t cookie) {
  QDBusInterface screenSaver(kService, kPath, kInterface, QDBusConnection::sessionBus());
  if (!screenSaver.isValid()) return false;
  QDBusReply<void> reply = screenSaver.call(QStringLiteral("UnInhibit"), uint(cookie));
  return reply.isValid();
}

}  // namespace tavrin
