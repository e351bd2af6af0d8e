#pragma once
// The add-device window: mints a one-time pairing link when shown (and on request), shows it
// as a QR code with a countdown of its lifetime, copies it to the clipboard, and switches to
// its success state when the session layer reports a pairing (HostModel::pairedName). Closing
// the window forgets the token, so an unused link cannot be redeemed afterwards; so does the
// countdown reaching the expiry. When no device could reach this computer at any of its
// addresses it shows that and why instead of a link, with a button to try again.
//
// GUI thread only. Closing it never quits the application.

#include <QImage>
#include <QTimer>
#include <QWidget>

#include "app/host_model.h"

class QVBoxLayout;

namespace tavrin {

class AddDeviceWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 380;
  static constexpr int kQrSide = 280;

  explicit AddDeviceWindow(HostModel& model, QWidget* parent = nullptr);

  // The panel's "端末を追加…": shows and raises the window; an open window mints a new link.
  void openAndRefresh();
  void refresh();
  void copyLink();

  const std::string& link() const { return uri_; }
  const QImage& qrImage() const { return image_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void tick();
  void scheduleRebuild();
  void rebuildState();

  HostModel& model_;
  QImage image_;
  std::string uri_;
  std::string unreachable_;  // why no link was made, when no address can be offered
  bool copied_ = false;
  HostModel::WallTime expires_;
  HostModel::WallTime now_;
  QTimer tick_;
  QWidget* state_ = nullptr;
  QVBoxLayout* stateLayout_ = nullptr;
  bool rebuildPending_ = false;
};

}  // namespace tavrin
