/*
 * Data runs one way through these sections: the constructors build the widgets, and update()
 * copies the model's current values into them. User actions go the other way, through lambdas that
 * hold the model by reference and call it; the widgets then show the outcome at the next update().
 * Constructors leave the changing texts empty and both variants of conditional lines in place, so
 * a section needs one update() before it shows a meaningful state. Switches are set with their
 * signals blocked, which keeps an update from being taken for a press. The device and log sections
 * also add and drop rows to match the model's lists.
 */
#include "app/panel_sections.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/keyed_rows.h"
#include "app/panel.h"
#include "app/style.h"
#include "app/wrapping_label.h"

namespace tavrin {
namespace {

using style::Text;
using style::kSecondary;
using style::kRed;
using style::kOrange;
using style::label;
using style::setSheet;
namespace t = app_texts;

// Passes the length explicitly because a string_view need not end in a null byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), int(text.size())); }

// darker(140) divides the colour's brightness by 1.4, so a value of 210 becomes 150; the mint used
// on the dark card is thus toned down for text on the panel's own background.
QString connectedColor() { return style::mint().darker(140).name(); }

// The radius is half the side, which turns a square label into a disc: size 8 gives 4px. HexArgb
// keeps the alpha, so white at alpha 178 is written as #b2ffffff; the plain name() would drop it.
QString dotSheet(const QColor& color, int size) {
  return QString("background: %1; border-radius: %2px;")
      .arg(color.name(QColor::HexArgb))
      .arg(size / 2);
}

// A label for text from outside (device names, reasons, log entries, system errors): it
// wraps anywhere and never widens the panel.
QLabel* outsideText(Text size, const QString& color = {}) {
  // Starts empty; the section's update() fills it in.
  auto* l = new WrappingLabel(QString());
  l->setFont(style::font(size));
  if (!color.isEmpty()) l->setStyleSheet("color: " + color + ";");
  return l;
}

QPushButton* button(std::string_view text, std::function<void()> pressed,
                    const QString& color = {}) {
  // The button has no parent yet and gets one when its layout is installed on a widget. It is also
  // the context object of the connection, so the handler goes away with it. `pressed` is called
  // unchecked and must not be empty.
  auto* b = new QPushButton(q(text));
  if (!color.isEmpty()) b->setStyleSheet("color: " + color + ";");
  QObject::connect(b, &QPushButton::clicked, b, [pressed] { pressed(); });
  return b;
}

// A section header: a bold title and, at the end of the row, its button.
QHBoxLayout* header(std::string_view title, QPushButton* action) {
  auto* row = new QHBoxLayout;
  // Stretch 1 gives the title all the spare width, which pushes the button to the end of the row.
  row->addWidget(label(std::string(title), Text::subheadline, true), 1);
  row->addWidget(action);
  return row;
}

// Shows `on` without calling back: only the user's changes reach the model.
void showChecked(QCheckBox* box, bool on) {
  // setChecked() emits toggled when the value changes, and addSwitch() connects toggled to a model
  // setter. Without the blocker, an update would write the value it has just read back into the
  // model as if the user had chosen it.
  const QSignalBlocker quiet(box);
  box->setChecked(on);
}

}  // namespace

// Making the layout with `this` as parent installs it on the section, so widgets added to column()
// become the section's children and are deleted with it.
PanelSection::PanelSection(QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(10);
}

QWidget* makeDivider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet("color: #d1d1d6;");
  return line;
}

void PanelSection::addDivider() { column_->addWidget(makeDivider()); }

// --- status ---

StatusSection::StatusSection(HostModel& model) {
  // The order of these calls is the order on screen. Hidden widgets take no room in the column, so
  // update() can hide the statistics, the button or the shield row without leaving a gap.
  column()->addWidget(card());
  detail_ = outsideText(Text::caption, kSecondary);
  column()->addWidget(detail_);
  stats_ = label("", Text::caption);
  // Changes the family on a copy of the label's font, so the caption size set by label() stays.
  // Equal-width digits keep the line steady while its numbers change.
  QFont digits = stats_->font();
  digits.setFamily("monospace");
  stats_->setFont(digits);
  column()->addWidget(stats_);
  disconnect_ = button(t::kDisconnect, [&model] { model.disconnect(); }, kRed);
  column()->addWidget(disconnect_, 0, Qt::AlignLeft);
  column()->addWidget(shieldRow(model));
}

QWidget* StatusSection::card() {
  auto* card = new QFrame;
  // The style sheet selects by this object name. Without the selector, the labels inside the card
  // would take on the rounded gradient as well.
  card->setObjectName("statusCard");
  card->setStyleSheet(QString("#statusCard { border-radius: 16px; background: qlineargradient("
                              "x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2); }")
                          .arg(style::navy().name(), style::blue().name()));
  auto* stack = new QVBoxLayout(card);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(7);
  auto* brand = label(std::string(t::kBrand), Text::caption2, true, style::mint().name());
  QFont brandFont = brand->font();
  brandFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  brand->setFont(brandFont);
  stack->addWidget(brand);
  stack->addWidget(label(std::string(t::kAppName), Text::title2, true, "white"));
  auto* statusRow = new QHBoxLayout;
  dot_ = new QLabel;
  // Must match the size passed to dotSheet() in update(), or the dot stops being round.
  dot_->setFixedSize(8, 8);
  statusRow->addWidget(dot_);
  connection_ = outsideText(Text::subheadline, "white");
  statusRow->addWidget(connection_, 1);
  stack->addLayout(statusRow);
  return card;
}

QWidget* StatusSection::shieldRow(HostModel& model) {
  // Label and button share one widget so that update() can show or hide the whole row with a
  // single call.
  shield_ = new QWidget;
  auto* row = new QHBoxLayout(shield_);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(label(std::string(t::kShielded), Text::caption), 1);
  auto* stop = button(t::kStopShield, [&model] { model.turnOffShield(); });
  stop->setFont(style::font(Text::caption));
  row->addWidget(stop);
  return shield_;
}

void StatusSection::update(const HostModel& model) {
  const SessionManager::Status& status = model.status();
  // setSheet() is called on every update, with a mint dot while connected and a translucent white
  // one while waiting.
  setSheet(dot_, dotSheet(status.connected ? style::mint() : QColor(255, 255, 255, 178), 8));
  connection_->setText(QString::fromStdString(
      status.connected ? t::fill(t::kConnectedTo, {status.deviceName, status.via})
                       : std::string(t::kWaiting)));
  detail_->setText(QString::fromStdString(status.detail));
  stats_->setText(QString::fromStdString(status.stats));
  // An empty line would still take up its height and spacing, so it is hidden instead.
  stats_->setVisible(!status.stats.empty());
  disconnect_->setVisible(status.connected);
  shield_->setVisible(status.shielded);
}

// --- devices ---

// One paired device: its name, when it was added, "接続中" while it is the connected one, and
// "削除".
class DeviceRow final : public QWidget {
 public:
  // The class stands outside the unnamed namespace because the header forward-declares it as
  // tavrin::DeviceRow. A new row is blank: update() and setConnected() have to follow before it
  // shows anything useful.
  explicit DeviceRow(std::function<void(const PairedDevice&)> remove) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    name_ = outsideText(Text::body);
    names->addWidget(name_);
    added_ = label("", Text::caption2, false, kSecondary);
    names->addWidget(added_);
    row->addLayout(names, 1);
    connected_ = label(std::string(t::kConnectedMark), Text::caption, false, connectedColor());
    row->addWidget(connected_);
    // The handler reads device_ when pressed, not when the row is made, so it passes on the latest
    // data given to update().
    row->addWidget(button(t::kRemove, [this, remove = std::move(remove)] { remove(device_); },
                          kRed));
  }

  using QWidget::update;
  void update(const PairedDevice& device) {
    // Keeps a copy, since the row outlasts the call and the argument belongs to the caller's list.
    device_ = device;
    name_->setText(QString::fromStdString(device.name));
    added_->setText(
        QString::fromStdString(t::fill(t::kAddedOn, {MenuPanel::timeText(device.addedAt)})));
  }
  void setConnected(bool connected) { connected_->setVisible(connected); }

 private:
  // The removal callback gets a reference to this copy, valid no longer than the row; a callback
  // that needs the device after that has to copy it.
  PairedDevice device_;
  QLabel* name_ = nullptr;
  QLabel* added_ = nullptr;
  QLabel* connected_ = nullptr;
};

DevicesSection::DevicesSection(std::function<void()> openAddDevice,
                               std::function<void(const PairedDevice&)> remove)
    : remove_(std::move(remove)) {
  addDivider();
  // An empty openAddDevice is allowed: the press then does nothing, where calling it would throw
  // std::bad_function_call.
  auto* add = button(t::kAddDeviceButton, [open = std::move(openAddDevice)] {
    if (open) open();
  });
  column()->addLayout(header(t::kDevicesHeader, add));
  noDevices_ = label(std::string(t::kNoDevices), Text::caption, false, kSecondary);
  column()->addWidget(noDevices_);
  // The rows get a nested layout of their own, which keeps them between the hint and the LAN lines
  // however many are added later.
  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(10);
  column()->addLayout(rows);
  // The id is the key, so a renamed device keeps its row and gets a new text. The factory copies
  // remove_ into each row and reads nothing from the device.
  rows_ = std::make_unique<KeyedRows<DeviceRow, PairedDevice>>(
      rows, [](const PairedDevice& device) { return device.id; },
      [this](const PairedDevice&) { return new DeviceRow(remove_); });
  lanActive_ = label(std::string(t::kLanActive), Text::caption, false, kSecondary);
  lanFailed_ = label(std::string(t::kLanFailed), Text::caption, false, kRed);
  column()->addWidget(lanActive_);
  column()->addWidget(lanFailed_);
}

// Defined here because the header only declares KeyedRows; unique_ptr needs the complete type to
// delete it.
DevicesSection::~DevicesSection() = default;

void DevicesSection::update(const HostModel& model) {
  noDevices_->setVisible(model.devices().empty());
  // Has to run before the loop below, which looks up rows by id and would find none for a newly
  // paired device.
  rows_->update(model.devices());
  // The id may be unset, in which case no row is marked. Setting the mark on every listed row, not
  // just the matching one, also clears it from the device that was connected before: going from A
  // to B hides A's mark and shows B's.
  const auto& connectedID = model.status().deviceID;
  for (const PairedDevice& device : model.devices())
    if (DeviceRow* row = rows_->row(device.id))
      row->setConnected(connectedID && *connectedID == device.id);
  // The two lines are opposites of one flag, so exactly one of them is set visible.
  lanActive_->setVisible(model.bonjourActive());
  lanFailed_->setVisible(!model.bonjourActive());
}

// --- permissions and settings ---

// A permission: its mark (granted or not), its title, and "設定を開く" while not granted.
class PermissionRow final : public QWidget {
 public:
  PermissionRow(std::string_view title, std::function<void()> open) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    mark_ = label("", Text::body, true);
    // A fixed width keeps the titles aligned when the mark changes between the check and the
    // exclamation mark.
    mark_->setFixedWidth(18);
    row->addWidget(mark_);
    row->addWidget(label(std::string(title), Text::body), 1);
    open_ = button(t::kOpenSettings, std::move(open));
    row->addWidget(open_);
  }
  // Mark, colour and button change together; the button is offered only while the permission is
  // not granted.
  void setGranted(bool ok) {
    mark_->setText(ok ? "✔" : "!");
    setSheet(mark_, "color: " + (ok ? connectedColor() : kOrange) + ";");
    open_->setVisible(!ok);
  }

 private:
  QLabel* mark_ = nullptr;
  QPushButton* open_ = nullptr;
};

SettingsSection::SettingsSection(HostModel& model) {
  addDivider();
  screenRecording_ = new PermissionRow(
      t::kScreenRecording, [&model] { model.openSettings("Privacy_ScreenCapture"); });
  accessibility_ = new PermissionRow(
      t::kAccessibility, [&model] { model.openSettings("Privacy_Accessibility"); });
  column()->addWidget(screenRecording_);
  column()->addWidget(accessibility_);
  // addSwitch() appends its row to the column itself, so the order of these statements is the
  // order on screen. The error label is added right after this switch to appear beneath it.
  launchAtLogin_ = addSwitch(t::kLaunchAtLogin, [&model](bool on) { model.setLaunchAtLogin(on); });
  loginItemError_ = outsideText(Text::caption, kRed);
  column()->addWidget(loginItemError_);
  keepAwake_ = addSwitch(t::kKeepAwake, [&model](bool on) { model.setKeepAwake(on); });
  notify_ = addSwitch(t::kNotify, [&model](bool on) { model.setNotifyConnections(on); });
  lockAfterShield_ =
      addSwitch(t::kLockAfterShield, [&model](bool on) { model.setLockWhenShieldEnds(on); });
  measurement_ = addSwitch(t::kMeasurement, [&model](bool on) { model.setMeasurementMode(on); });
}

// A setting: its text (wrapping) and, at the end of the row, its switch. The switch carries
// the text as its accessible name.
QCheckBox* SettingsSection::addSwitch(std::string_view text, std::function<void(bool)> changed) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label(std::string(text), Text::body), 1);
  auto* box = new QCheckBox;
  box->setAccessibleName(q(text));
  // toggled fires for mouse, keyboard and accessibility changes alike, but also for setChecked()
  // from code; later changes to the box should therefore go through showChecked().
  QObject::connect(box, &QCheckBox::toggled, box, [changed](bool value) { changed(value); });
  layout->addWidget(box, 0, Qt::AlignVCenter);
  column()->addWidget(row);
  return box;
}

void SettingsSection::update(const HostModel& model) {
  screenRecording_->setGranted(model.screenRecordingOK());
  accessibility_->setGranted(model.accessibilityOK());
  // The model has the last word: if a setting did not take effect, the switch goes back to the
  // model's value here, whatever the user pressed.
  showChecked(launchAtLogin_, model.launchAtLogin());
  loginItemError_->setText(QString::fromStdString(model.loginItemError()));
  loginItemError_->setVisible(!model.loginItemError().empty());
  showChecked(keepAwake_, model.keepAwake());
  showChecked(notify_, model.notifyConnections());
  showChecked(lockAfterShield_, model.lockWhenShieldEnds());
  showChecked(measurement_, model.measurementMode());
}

// --- connection log ---

LogSection::LogSection(HostModel& model) {
  addDivider();
  // The file path is asked for at the press, so it is the model's current one.
  auto* openAll = button(t::kOpenAll, [&model] {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(model.connectionLog().file().string())));
  });
  column()->addLayout(header(t::kLogHeader, openAll));
  nothingYet_ = label(std::string(t::kNothingYet), Text::caption, false, kSecondary);
  column()->addWidget(nothingYet_);
  lines_ = new QVBoxLayout;
  lines_->setContentsMargins(0, 0, 0, 0);
  lines_->setSpacing(10);
  column()->addLayout(lines_);
}

void LogSection::update(const HostModel& model) {
  const auto& entries = model.recentConnections();
  nothingYet_->setVisible(entries.empty());
  // The first loop adds missing labels and the second drops surplus ones, so shown_ ends up as
  // long as entries. With 3 labels and 5 entries two are made; with 5 labels and 2 entries three
  // are deleted.
  while (shown_.size() < entries.size()) {
    shown_.push_back(outsideText(Text::caption));
    lines_->addWidget(shown_.back());
    // A child added to a parent that is already visible does not become visible at once; this
    // shows it in the same pass.
    shown_.back()->show();
  }
  while (shown_.size() > entries.size()) {
    // Deleting a label also takes it out of the layout. The pointer left in shown_ is dangling
    // until pop_back(), so the two steps belong together.
    delete shown_.back();
    shown_.pop_back();
  }
  // Labels belong to positions, not entries, so all texts are set again: one new entry can shift
  // every line.
  for (size_t i = 0; i < entries.size(); ++i)
    shown_[i]->setText(QString::fromStdString(MenuPanel::logLine(entries[i])));
}

// --- fingerprint and quit ---

FooterSection::FooterSection(HostModel& model) {
  addDivider();
  fingerprint_ = label("", Text::caption2, false, kSecondary);
  column()->addWidget(fingerprint_);
  column()->addWidget(button(t::kQuit, [&model] { model.quit(); }), 0, Qt::AlignLeft);
}

void FooterSection::update(const HostModel& model) {
  // Shows at most the first 16 characters: a fingerprint of 64 is cut to 16, a shorter one is
  // shown whole, and an empty one leaves just the surrounding text.
  const std::string& fp = model.fingerprint();
  fingerprint_->setText(QString::fromStdString(
      t::fill(t::kFingerprint, {fp.substr(0, std::min<size_t>(16, fp.size()))})));
}

}  // namespace tavrin
