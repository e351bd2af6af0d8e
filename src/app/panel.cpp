/*
 * Shows the host's state in a frameless tool window: one scrolling column of sections, all
 * refreshed from the model. A change in the model does not touch the widgets directly; it
 * schedules one pass over the sections on a later turn of the event loop. The files section comes
 * from outside through a factory and sits in a block of its own, whose visibility is decided in
 * that same pass. Removing a device goes through a confirmation dialog that does not block, so the
 * model may change before the answer comes.
 */
#include "app/panel.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/held_press.h"
#include "app/panel_sections.h"
#include "app/style.h"

namespace tavrin {
namespace {

namespace t = app_texts;

// The length is passed on because a string_view need not end in a null.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), int(text.size())); }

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
  // With the bar always there, the column keeps its width when it grows past the window, so its
  // text does not wrap anew.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  // Needs scroll_, which takes the finished column, and must come before updateSections(), which
  // walks the sections added here.
  makeColumn();
  connect(&model_, &HostModel::changed, this, &MenuPanel::scheduleUpdate);
  updateSections();
}

void MenuPanel::makeColumn() {
  auto* content = new QWidget;
  content->setObjectName("panelContent");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);
  auto add = [&](PanelSection* section) {
    sections_.push_back(section);
    column->addWidget(section);
  };
  add(new StatusSection(model_));
  // Holds the divider together with the files section, so hiding the block leaves no stray line.
  // It is not in sections_ and gets its visibility from updateSections().
  filesBlock_ = new QWidget;
  filesColumn_ = new QVBoxLayout(filesBlock_);
  filesColumn_->setContentsMargins(0, 0, 0, 0);
  filesColumn_->setSpacing(10);
  filesColumn_->addWidget(makeDivider());
  filesBlock_->hide();
  column->addWidget(filesBlock_);
  add(new DevicesSection(openAddDevice_,
                         [this](const PairedDevice& device) { confirmRemoval(device); }));
  add(new SettingsSection(model_));
  add(new LogSection(model_));
  add(new FooterSection(model_));
  // Takes up the spare height, so a short column stays packed at the top.
  column->addStretch(1);
  scroll_->setWidget(content);
}

void MenuPanel::setFilesSection(std::function<QWidget*(QWidget*)> factory) {
  // Deleting the old widget also takes it out of the layout and its parent. An empty factory
  // leaves no files section, and the scheduled update then hides the block.
  delete files_;
  files_ = factory ? factory(filesBlock_) : nullptr;
  if (files_ != nullptr) filesColumn_->addWidget(files_);
  scheduleUpdate();
}

void MenuPanel::toggle(const QRect& anchor) {
  if (isVisible()) {
    hide();
    return;
  }
  // The anchor's centre may lie on no screen; the primary one is used then, and with no screen at
  // all a plain rectangle of the panel's own size.
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, kWidth, kHeight);
  QPoint at = anchor.isValid() ? QPoint(anchor.center().x() - kWidth / 2, anchor.bottom() + 4)
                               : QPoint(area.right() - kWidth, area.top());
  // No room below the anchor, so the panel goes above it with the same gap of 4. For an anchor
  // with its top at 1000 and a panel 600 high, y becomes 396.
  if (at.y() + kHeight > area.bottom()) at.setY(anchor.top() - kHeight - 4);
  // On a screen smaller than the panel the upper bound would fall below the lower one, which
  // std::clamp does not allow. The max makes them equal, and the panel sits at the left or top
  // edge.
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

void MenuPanel::scheduleUpdate() {
  if (updatePending_) return;
  updatePending_ = true;
  // Updated on the next turn of the event loop: one update for a burst of changes, and never
  // under a switch or button that is still emitting the change it caused.
  // Under a held mouse press in the panel, only after the release: a line that wraps or a block
  // that appears moves the widgets below it, and the pressed one would lose its click.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the sections update, so a change that arrives during or after that schedules
    // a new pass instead of being dropped.
    updatePending_ = false;
    held_press::runOrDefer(this, this, [this] { updateSections(); });
  });
}

void MenuPanel::updateSections() {
  for (PanelSection* section : sections_) section->update(model_);
  // The block stays up after a disconnect for as long as the model still lists transfers.
  const bool filesShown = model_.status().connected || !model_.transfers().empty();
  filesBlock_->setVisible(files_ != nullptr && filesShown);
}

std::string MenuPanel::timeText(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return QDateTime::fromSecsSinceEpoch(seconds).toString("M/d HH:mm").toStdString();
}

std::string MenuPanel::logLine(const ConnectionLog::Entry& entry) {
  const std::string time = timeText(entry.time);
  // Any event other than "connect" is written as a disconnect; a missing reason becomes empty text
  // and a missing duration counts as 0 seconds.
  if (entry.event == "connect") return t::fill(t::kLogConnect, {time, entry.device, entry.via});
  return t::fill(t::kLogDisconnect,
                 {time, entry.device, entry.reason.value_or(""),
                  HostModel::durationText(double(entry.durationSec.value_or(0)))});
}

void MenuPanel::confirmRemoval(const PairedDevice& device) {
  if (alert_) alert_->deleteLater();
  const bool connected = model_.status().deviceID && *model_.status().deviceID == device.id;
  auto* box = new QMessageBox(this);
  // A device name is free text, so markup in it must show as typed.
  box->setTextFormat(Qt::PlainText);
  box->setIcon(QMessageBox::Warning);
  box->setText(QString::fromStdString(t::fill(t::kRemoveTitle, {device.name})));
  box->setInformativeText(q(connected ? t::kRemoveConnectedMessage : t::kRemoveMessage));
  QPushButton* remove = box->addButton(q(t::kRemove), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(q(t::kCancel), QMessageBox::RejectRole);
  // Enter and Escape both land on cancel, so removal takes a deliberate choice.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() returns at once, so the device is captured by value: the caller's reference may be gone
  // when a button is clicked.
  connect(box, &QMessageBox::buttonClicked, this, [this, remove, device](QAbstractButton* b) {
    if (b != remove) return;
    // The device may have left the list while the dialog was open, so it is looked up by id again
    // and nothing happens if it is gone.
    for (const PairedDevice& d : model_.devices())
      if (d.id == device.id) {
        // Passes the captured copy, not the list's element, and returns at once, so the loop does
        // not go on over a list the removal may have changed.
        model_.removeDevice(device);
        return;
      }
  });
  alert_ = box;
  box->open();
}

}  // namespace tavrin
