#pragma once
// The tray icon: the host's mark, with a green dot composed into it while a device holds the
// session. Clicking it shows or hides the panel beside it.
//
// GUI thread only. On X11 the icon needs a tray host (an XEmbed system tray or a
// StatusNotifier watcher); until one appears Qt keeps the icon pending.

#include <QObject>
#include <QSystemTrayIcon>

#include "app/host_model.h"
#include "app/panel.h"

namespace tavrin {

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIconSide = 22;

  TrayIcon(HostModel& model, MenuPanel& panel, QObject* parent = nullptr);

  bool dotShown() const { return dotShown_; }
  QSystemTrayIcon& icon() { return icon_; }
  void togglePanel();

  static QPixmap composeIcon(bool connected);

 private:
  void update();

  HostModel& model_;
  MenuPanel& panel_;
  QSystemTrayIcon icon_;
  bool dotShown_ = false;
};

}  // namespace tavrin
