#include "app/panel.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/style.h"
#include "app/wrapping_label.h"

namespace tavrin {
namespace {

using style::Text;
using style::kSecondary;
using style::kRed;
using style::kOrange;
using style::label;
namespace t = app_texts;

QString q(std::string_view text) { return QString::fromUtf8(text.data(), int(text.size())); }

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet("color: #d1d1d6;");
  return line;
}

QLabel* dot(int size, const QColor& color) {
  auto* d = new QLabel;
  d->setFixedSize(size, size);
  d->setStyleSheet(QString("background: %1; border-radius: %2px;")
                       .arg(color.name(QColor::HexArgb))
                       .arg(size / 2));
  return d;
}

// A label for text from outside (device names, reasons, log entries, system errors): it
// wraps anywhere and never widens the panel.
QLabel* outsideText(const std::string& text, Text size, const QString& color = {}) {
  auto* l = new WrappingLabel(QString::fromStdString(text));
  l->setFont(style::font(size));
  if (!color.isEmpty()) l->setStyleSheet("color: " + color + ";");
  return l;
}

// A setting: its text (wrapping) and, at the end of the row, its switch. The switch carries
// the text as its accessible name.
QWidget* toggleRow(std::string_view text, bool on, std::function<void(bool)> changed) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label(std::string(text), Text::body), 1);
  auto* box = new QCheckBox;
  box->setAccessibleName(q(text));
  box->setChecked(on);
  QObject::connect(box, &QCheckBox::toggled, box, [changed](bool value) { changed(value); });
  layout->addWidget(box, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace

MenuPanel::MenuPanel(HostModel& model, std::function<void()> openAddDevice, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      model_(model),
      openAddDevice_(std::move(openAddDevice)) {
  setWindowTitle(q(t::kAppName));
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_StyledBackground);
  setObjectName("panel");
  setStyleSheet(QString("#panel { background: #f5f5f7; } QPushButton { color: %1; }")
                    .arg(style::blue().name()));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  connect(&model_, &HostModel::changed, this, &MenuPanel::scheduleRebuild);
  rebuild();
}

void MenuPanel::setFilesSection(std::function<QWidget*(QWidget*)> factory) {
  filesSection_ = std::move(factory);
  scheduleRebuild();
}

void MenuPanel::toggle(const QRect& anchor) {
  if (isVisible()) {
    hide();
    return;
  }
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, kWidth, kHeight);
  QPoint at = anchor.isValid() ? QPoint(anchor.center().x() - kWidth / 2, anchor.bottom() + 4)
                               : QPoint(area.right() - kWidth, area.top());
  if (at.y() + kHeight > area.bottom()) at.setY(anchor.top() - kHeight - 4);
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - kWidth)));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - kHeight)));
  move(at);
  show();
  raise();
  activateWindow();
}

void MenuPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_.refreshPermissions();
}

void MenuPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MenuPanel::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  // Rebuilt on the next turn of the event loop: a switch that changed the model must not be
  // deleted while it is still emitting.
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    rebuild();
  });
}

std::string MenuPanel::timeText(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return QDateTime::fromSecsSinceEpoch(seconds).toString("M/d HH:mm").toStdString();
}

std::string MenuPanel::logLine(const ConnectionLog::Entry& entry) {
  const std::string time = timeText(entry.time);
  if (entry.event == "connect") return t::fill(t::kLogConnect, {time, entry.device, entry.via});
  return t::fill(t::kLogDisconnect,
                 {time, entry.device, entry.reason.value_or(""),
                  HostModel::durationText(double(entry.durationSec.value_or(0)))});
}

void MenuPanel::rebuild() {
  const SessionManager::Status& status = model_.status();
  auto* content = new QWidget;
  content->setObjectName("panelContent");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);

  // 1. Status card.
  auto* card = new QFrame;
  card->setObjectName("statusCard");
  card->setStyleSheet(QString("#statusCard { border-radius: 16px; background: qlineargradient("
                              "x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2); }")
                          .arg(style::navy().name(), style::blue().name()));
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(16, 16, 16, 16);
  cardColumn->setSpacing(7);
  auto* brand = label(std::string(t::kBrand), Text::caption2, true, style::mint().name());
  QFont brandFont = brand->font();
  brandFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  brand->setFont(brandFont);
  cardColumn->addWidget(brand);
  cardColumn->addWidget(label(std::string(t::kAppName), Text::title2, true, "white"));
  auto* statusRow = new QHBoxLayout;
  QColor dotColor = status.connected ? style::mint() : QColor(255, 255, 255, 178);
  statusRow->addWidget(dot(8, dotColor));
  statusRow->addWidget(
      outsideText(status.connected ? t::fill(t::kConnectedTo, {status.deviceName, status.via})
                                   : std::string(t::kWaiting),
                  Text::subheadline, "white"),
      1);
  cardColumn->addLayout(statusRow);
  column->addWidget(card);

  // 2-5. Detail, statistics, disconnect, shield.
  column->addWidget(outsideText(status.detail, Text::caption, kSecondary));
  if (!status.stats.empty()) {
    auto* stats = label(status.stats, Text::caption);
    QFont f = stats->font();
    f.setFamily("monospace");
    stats->setFont(f);
    column->addWidget(stats);
  }
  if (status.connected) {
    auto* disconnect = new QPushButton(q(t::kDisconnect));
    disconnect->setStyleSheet("color: " + kRed + ";");
    connect(disconnect, &QPushButton::clicked, this, [this] { model_.disconnect(); });
    column->addWidget(disconnect, 0, Qt::AlignLeft);
  }
  if (status.shielded) {
    auto* row = new QHBoxLayout;
    row->addWidget(label(std::string(t::kShielded), Text::caption), 1);
    auto* stop = new QPushButton(q(t::kStopShield));
    stop->setFont(style::font(Text::caption));
    connect(stop, &QPushButton::clicked, this, [this] { model_.turnOffShield(); });
    row->addWidget(stop);
    column->addLayout(row);
  }

  // 6. File transfers.
  if ((status.connected || !model_.transfers().empty()) && filesSection_) {
    column->addWidget(divider());
    column->addWidget(filesSection_(content));
  }

  // 7-11. Devices.
  column->addWidget(divider());
  auto* devicesHeader = new QHBoxLayout;
  devicesHeader->addWidget(label(std::string(t::kDevicesHeader), Text::subheadline, true), 1);
  auto* add = new QPushButton(q(t::kAddDeviceButton));
  connect(add, &QPushButton::clicked, this, [this] {
    if (openAddDevice_) openAddDevice_();
  });
  devicesHeader->addWidget(add);
  column->addLayout(devicesHeader);
  if (model_.devices().empty())
    column->addWidget(label(std::string(t::kNoDevices), Text::caption, false, kSecondary));
  for (const PairedDevice& device : model_.devices()) {
    auto* row = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addWidget(outsideText(device.name, Text::body));
    names->addWidget(label(t::fill(t::kAddedOn, {timeText(device.addedAt)}), Text::caption2,
                           false, kSecondary));
    row->addLayout(names, 1);
    if (status.deviceID && *status.deviceID == device.id)
      row->addWidget(label(std::string(t::kConnectedMark), Text::caption, false,
                           style::mint().darker(140).name()));
    auto* remove = new QPushButton(q(t::kRemove));
    remove->setStyleSheet("color: " + kRed + ";");
    connect(remove, &QPushButton::clicked, this, [this, device] { confirmRemoval(device); });
    row->addWidget(remove);
    column->addLayout(row);
  }
  column->addWidget(model_.bonjourActive()
                        ? label(std::string(t::kLanActive), Text::caption, false, kSecondary)
                        : label(std::string(t::kLanFailed), Text::caption, false, kRed));

  // 12-20. Permissions and settings.
  column->addWidget(divider());
  auto permissionRow = [&](std::string_view title, bool ok, const std::string& anchor) {
    auto* row = new QHBoxLayout;
    auto* mark = label(ok ? "✔" : "!", Text::body, true, ok ? style::mint().darker(140).name()
                                                              : kOrange);
    mark->setFixedWidth(18);
    row->addWidget(mark);
    row->addWidget(label(std::string(title), Text::body), 1);
    if (!ok) {
      auto* open = new QPushButton(q(t::kOpenSettings));
      connect(open, &QPushButton::clicked, this, [this, anchor] { model_.openSettings(anchor); });
      row->addWidget(open);
    }
    column->addLayout(row);
  };
  permissionRow(t::kScreenRecording, model_.screenRecordingOK(), "Privacy_ScreenCapture");
  permissionRow(t::kAccessibility, model_.accessibilityOK(), "Privacy_Accessibility");
  column->addWidget(toggleRow(t::kLaunchAtLogin, model_.launchAtLogin(),
                              [this](bool on) { model_.setLaunchAtLogin(on); }));
  if (!model_.loginItemError().empty())
    column->addWidget(outsideText(model_.loginItemError(), Text::caption, kRed));
  column->addWidget(toggleRow(t::kKeepAwake, model_.keepAwake(),
                              [this](bool on) { model_.setKeepAwake(on); }));
  column->addWidget(toggleRow(t::kNotify, model_.notifyConnections(),
                              [this](bool on) { model_.setNotifyConnections(on); }));
  column->addWidget(toggleRow(t::kLockAfterShield, model_.lockWhenShieldEnds(),
                              [this](bool on) { model_.setLockWhenShieldEnds(on); }));
  column->addWidget(toggleRow(t::kMeasurement, model_.measurementMode(),
                              [this](bool on) { model_.setMeasurementMode(on); }));

  // 21-24. Connection log.
  column->addWidget(divider());
  auto* logHeader = new QHBoxLayout;
  logHeader->addWidget(label(std::string(t::kLogHeader), Text::subheadline, true), 1);
  auto* openAll = new QPushButton(q(t::kOpenAll));
  connect(openAll, &QPushButton::clicked, this, [this] {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(model_.connectionLog().file().string())));
  });
  logHeader->addWidget(openAll);
  column->addLayout(logHeader);
  if (model_.recentConnections().empty())
    column->addWidget(label(std::string(t::kNothingYet), Text::caption, false, kSecondary));
  for (const auto& entry : model_.recentConnections()) {
    column->addWidget(outsideText(logLine(entry), Text::caption));
  }

  // 25-27. Fingerprint and quit.
  column->addWidget(divider());
  const std::string& fp = model_.fingerprint();
  column->addWidget(label(t::fill(t::kFingerprint, {fp.substr(0, std::min<size_t>(16, fp.size()))}),
                          Text::caption2, false, kSecondary));
  auto* quit = new QPushButton(q(t::kQuit));
  connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });
  column->addWidget(quit, 0, Qt::AlignLeft);
  column->addStretch(1);

  const int scrollValue = scroll_->verticalScrollBar() ? scroll_->verticalScrollBar()->value() : 0;
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
  scroll_->setWidget(content);
  scroll_->verticalScrollBar()->setValue(scrollValue);
}

void MenuPanel::confirmRemoval(const PairedDevice& device) {
  if (alert_) alert_->deleteLater();
  const bool connected = model_.status().deviceID && *model_.status().deviceID == device.id;
  auto* box = new QMessageBox(this);
  box->setTextFormat(Qt::PlainText);
  box->setIcon(QMessageBox::Warning);
  box->setText(QString::fromStdString(t::fill(t::kRemoveTitle, {device.name})));
  box->setInformativeText(q(connected ? t::kRemoveConnectedMessage : t::kRemoveMessage));
  QPushButton* remove = box->addButton(q(t::kRemove), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(q(t::kCancel), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::buttonClicked, this, [this, remove, device](QAbstractButton* b) {
    if (b != remove) return;
    for (const PairedDevice& d : model_.devices())
      if (d.id == device.id) {
        model_.removeDevice(device);
        return;
      }
  });
  alert_ = box;
  box->open();
}

}  // namespace tavrin
