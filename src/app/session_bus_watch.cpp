#include "app/session_bus_watch.h"

#include <QDBusConnection>

namespace tavrin {

SessionBusWatch::SessionBusWatch(std::function<void()> onLost, QObject* parent)
    : QObject(parent), onLost_(std::move(onLost)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The bus library's own signal on the connection, sent locally when the connection ends.
  watching_ = bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                          QStringLiteral("org.freedesktop.DBus.Local"),
                          QStringLiteral("Disconnected"), this, SLOT(disconnected()));
}

void SessionBusWatch::disconnected() {
  if (!onLost_) return;
  auto call = std::move(onLost_);
  onLost_ = nullptr;
  call();
}

}  // namespace tavrin
