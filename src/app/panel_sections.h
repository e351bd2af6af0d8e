#pragma once
// The sections of the tray panel's column, top to bottom: the connection status, the paired
// devices, the permissions and settings, the recent connections, and the fingerprint with the
// quit button (the file transfers block sits between the status and the devices). Each section
// makes its widgets once; update(model) sets their texts, values and visibility, so a press, the
// hover, the keyboard focus and the accessibility objects survive every change of the model.
// The device rows are kept by device id, the log lines by position.
//
// GUI thread only. Every device-supplied text is shown as plain text. Buttons call the model
// they were made with, which outlives the panel.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host_model.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavrin {

class DeviceRow;
class PermissionRow;
template <typename Row, typename Item>
class KeyedRows;

// A thin line that separates the blocks of the column.
QWidget* makeDivider();

// A column section: its own widget, laid out with the panel's spacing.
class PanelSection : public QWidget {
 public:
  explicit PanelSection(QWidget* parent = nullptr);
  virtual void update(const HostModel& model) = 0;
  using QWidget::update;

 protected:
  QVBoxLayout* column() const { return column_; }
  // A thin line that separates a section from the one above it.
  void addDivider();

 private:
  QVBoxLayout* column_;
};

// The status card (brand, name, dot and connection text), the status detail, the statistics
// line, "切断" while connected and the shield row while the screen is shielded.
class StatusSection final : public PanelSection {
 public:
  explicit StatusSection(HostModel& model);
  void update(const HostModel& model) override;

 private:
  QWidget* card();
  QWidget* shieldRow(HostModel& model);

  QLabel* dot_ = nullptr;
  QLabel* connection_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* stats_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QWidget* shield_ = nullptr;
};

// The devices header with "端末を追加…", the no-devices hint or one row per paired device,
// and the LAN line.
class DevicesSection final : public PanelSection {
 public:
  DevicesSection(std::function<void()> openAddDevice,
                 std::function<void(const PairedDevice&)> remove);
  ~DevicesSection() override;
  void update(const HostModel& model) override;

 private:
  std::function<void(const PairedDevice&)> remove_;
  QLabel* noDevices_ = nullptr;
  QLabel* lanActive_ = nullptr;
  QLabel* lanFailed_ = nullptr;
  std::unique_ptr<KeyedRows<DeviceRow, PairedDevice>> rows_;
  std::string connectedID_;
};

// The two permission rows, the five switches and the login-item error.
class SettingsSection final : public PanelSection {
 public:
  explicit SettingsSection(HostModel& model);
  void update(const HostModel& model) override;

 private:
  QCheckBox* addSwitch(std::string_view text, std::function<void(bool)> changed);

  PermissionRow* screenRecording_ = nullptr;
  PermissionRow* accessibility_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QLabel* loginItemError_ = nullptr;
  QCheckBox* keepAwake_ = nullptr;
  QCheckBox* notify_ = nullptr;
  QCheckBox* lockAfterShield_ = nullptr;
  QCheckBox* measurement_ = nullptr;
};

// The connection log header with "すべて開く", and the recent connections (or
// "まだありません").
class LogSection final : public PanelSection {
 public:
  explicit LogSection(HostModel& model);
  void update(const HostModel& model) override;

 private:
  QLabel* nothingYet_ = nullptr;
  QVBoxLayout* lines_ = nullptr;
  std::vector<QLabel*> shown_;
};

// The fingerprint line and "終了".
class FooterSection final : public PanelSection {
 public:
  explicit FooterSection(HostModel& model);
  void update(const HostModel& model) override;

 private:
  QLabel* fingerprint_ = nullptr;
};

}  // namespace tavrin
