#pragma once
// The tray panel: a frameless 360 x 660 window with a scrolling column showing the connection
// status, the paired devices, the settings, the recent connections and the fingerprint line,
// and the buttons acting on them. A view over HostModel: the column's sections (panel_sections.h)
// are made once and every change of the model updates them in place (coalesced to one update per
// turn of the event loop); the panel's own state is only the removal confirmation.
//
// GUI thread only. Every device-supplied text is shown as plain text.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/host_model.h"

#include <QMessageBox>
class QScrollArea;
class QVBoxLayout;

namespace tavrin {

class PanelSection;

class MenuPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 660;

  // `openAddDevice` opens the add-device window (or mints a new link in an open one).
  MenuPanel(HostModel& model, std::function<void()> openAddDevice, QWidget* parent = nullptr);

  // Shows the panel next to `anchor` (the tray icon's rectangle), or hides it when shown.
  void toggle(const QRect& anchor);
  // The place of the file transfers section: a factory for its widget, called once (the widget
  // follows the model by itself); the block is shown while a device is connected or transfer
  // rows are listed.
  void setFilesSection(std::function<QWidget*(QWidget* parent)> factory);
  // The removal confirmation, while it is open.
  QMessageBox* removalAlert() const { return alert_; }

  static std::string logLine(const ConnectionLog::Entry& entry);
  static std::string timeText(std::chrono::system_clock::time_point time);

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void makeColumn();
  void scheduleUpdate();
  void updateSections();
  void confirmRemoval(const PairedDevice& device);

  HostModel& model_;
  std::function<void()> openAddDevice_;
  QScrollArea* scroll_ = nullptr;
  std::vector<PanelSection*> sections_;
  QWidget* filesBlock_ = nullptr;
  QVBoxLayout* filesColumn_ = nullptr;
  QWidget* files_ = nullptr;
  bool updatePending_ = false;
  QPointer<QMessageBox> alert_;
};

}  // namespace tavrin
