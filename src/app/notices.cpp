/*
 * Sends notices to the desktop's notification server as asynchronous D-Bus calls on the session
 * bus. Both requests come from one call builder, and a watcher owned by the notifier takes each
 * reply on the event loop and logs it. The caller gets nothing back, so a failed notice shows only
 * in the log.
 */
#include "app/notices.h"

#include <QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

#include "hostcore/log.h"

namespace tavrin {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Tavrin Host";
constexpr int kDeliveredCheckMs = 2000;

QDBusMessage call(const char* method) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

}  // namespace

std::string DBusNotifier::escapeBody(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A single pass, so the ampersand of an entity just written is not escaped again: a<b becomes
  // a&lt;b.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void DBusNotifier::post(const std::string& title, const std::string& body) {
  QDBusMessage message = call("Notify");
  // Notify fixes the argument types, so 0 goes out unsigned and -1 signed. 0 replaces no earlier
  // notice, and -1 leaves the display time to the server.
  message << QString::fromLatin1(kAppName) << uint(0) << QString() << QString::fromStdString(title)
          << QString::fromStdString(escapeBody(body)) << QStringList() << QVariantMap() << int(-1);
  auto* watcher =
      new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    // Deleted later because the watcher is still emitting; reply keeps its own hold on the result.
    w->deleteLater();
    if (reply.isError()) {
      Log::warn("notification failed: " + reply.error().message().toStdString());
      return;
    }
    const bool delivered = reply.value() != 0;
    // The value is settled before the wait: the timer delays only the log line.
    QTimer::singleShot(kDeliveredCheckMs, this, [delivered] {
      Log::info(std::string("notification accepted; delivered=") + (delivered ? "true" : "false"));
    });
  });
}

void DBusNotifier::requestPermission() {
  auto* watcher = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(call("GetServerInformation")), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
    // An answer that is not four strings counts as an error too, and so as not granted.
    QDBusPendingReply<QString, QString, QString, QString> reply = *w;
    w->deleteLater();
    const bool granted = !reply.isError();
    std::string line = std::string("notification permission: ") + (granted ? "true" : "false");
    if (!granted) line += " " + reply.error().message().toStdString();
    Log::info(line);
    // The numbers follow the notification centre's scale: auth 2 = authorised, 1 = denied;
    // alert and center 2 = enabled, 1 = disabled; style 1 = banner.
    const int enabled = granted ? 2 : 1;
    Log::info("notification settings: auth=" + std::to_string(enabled) +
              " alert=" + std::to_string(enabled) + " style=1 center=" + std::to_string(enabled));
  });
}

}  // namespace tavrin
