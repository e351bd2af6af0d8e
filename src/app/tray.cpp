/*
 * Keeps the tray icon in step with the model and opens the way to the panel. A click passes the
 * icon's place to the panel's toggle, and a change of the connection redraws the icon with or
 * without a green dot. dotShown_ holds what was last drawn, so update() can run on every model
 * change and redraw only when the connection differs.
 */
#include "app/tray.h"

#include <QPainter>
#include <QPainterPath>

#include "app/style.h"
#include "hostcore/log.h"

namespace tavrin {

TrayIcon::TrayIcon(HostModel& model, MenuPanel& panel, QObject* parent)
    : QObject(parent), model_(model), panel_(panel) {
  icon_.setIcon(QIcon(composeIcon(false)));
  icon_.setToolTip(QStringLiteral("Tavrin Host"));
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) togglePanel();
  });
  connect(&model_, &HostModel::changed, this, &TrayIcon::update);
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    Log::warn("tray: no system tray yet; the icon appears when a tray host starts");
  icon_.show();
  // Catches a connection that was there before the signal was connected.
  update();
}

void TrayIcon::togglePanel() { panel_.toggle(icon_.geometry()); }

void TrayIcon::update() {
  const bool connected = model_.status().connected;
  if (connected == dotShown_) return;
  dotShown_ = connected;
  icon_.setIcon(QIcon(composeIcon(connected)));
}

QPixmap TrayIcon::composeIcon(bool connected) {
  QPixmap pixmap(kIconSide, kIconSide);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // A display: a rounded screen on a short stand, in the brand blue.
  QPainterPath screen;
  screen.addRoundedRect(QRectF(2, 3, 18, 12), 2.5, 2.5);
  p.fillPath(screen, style::blue());
  p.fillRect(QRectF(4.5, 5.5, 13, 7), QColor(255, 255, 255, 230));
  p.fillRect(QRectF(9.5, 15, 3, 3), style::blue());
  p.fillRect(QRectF(6, 18, 10, 2), style::blue());
  if (connected) {
    // Drawn last, over the screen's lower right corner; with half the white pen's width the dot
    // reaches 13.5 + 7.5 + 0.6 = 21.6.
    p.setPen(QPen(Qt::white, 1.2));
    p.setBrush(style::green());
    p.drawEllipse(QRectF(13.5, 13.5, 7.5, 7.5));
  }
  return pixmap;
}

}  // namespace tavrin
