/*
 * Shows the window that offers a pairing link as a QR code with a countdown and a copy button.
 * Opening it asks the model for a link; refresh() stores the answer in the window's fields, and a
 * one-second timer moves now_ towards expires_. rebuildState() turns those fields and the model's
 * paired name into one of five displays. Event handlers change the fields first and then call
 * scheduleRebuild(), so the widgets are replaced later from the event loop. Closing the window
 * stops the timer and withdraws the pairing.
 */
#include "app/add_device_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/pairing_link.h"
#include "app/style.h"
#include "hostcore/log.h"

namespace tavrin {
namespace {

using style::Text;
using style::kSecondary;
using style::kRed;
using style::label;
namespace t = app_texts;

constexpr int kQrScale = 10;
QPushButton* button(std::string_view text) {
  auto* b = new QPushButton(QString::fromUtf8(text.data(), int(text.size())));
  b->setStyleSheet("color: " + style::blue().name() + ";");
  return b;
}

}  // namespace

AddDeviceWindow::AddDeviceWindow(HostModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model) {
  setWindowTitle(QString::fromUtf8(t::kAddDeviceTitle.data(), int(t::kAddDeviceTitle.size())));
  expires_ = model_.clock().wallNow();
  // Starts with now_ at or past expires_, even if the clock steps back between the two readings,
  // so no link counts as valid before the first refresh().
  now_ = std::max(model_.clock().wallNow(), expires_);
  auto* column = new QVBoxLayout(this);
  column->setSizeConstraint(QLayout::SetFixedSize);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(14);
  auto* brand = label(std::string(t::kBrandCaption), Text::caption, true, style::blue().name());
  QFont brandFont = brand->font();
  brandFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  brand->setFont(brandFont);
  brand->setAlignment(Qt::AlignHCenter);
  column->addWidget(brand);
  auto* title = label(std::string(t::kAddDeviceTitle), Text::title2, true);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  auto* instructions = new QVBoxLayout;
  instructions->setSpacing(6);
  instructions->addWidget(label(std::string(t::kInstructionsPhone), Text::callout));
  instructions->addWidget(label(std::string(t::kInstructionsMac), Text::callout));
  column->addLayout(instructions);
  state_ = new QWidget;
  stateLayout_ = new QVBoxLayout(state_);
  stateLayout_->setContentsMargins(0, 0, 0, 0);
  stateLayout_->setSpacing(10);
  column->addWidget(state_);
  // Must follow addLayout(), which makes the instruction labels children of this window. The 48 is
  // the two side margins of 24; labels created later get the same width in rebuildState().
  for (QLabel* l : findChildren<QLabel*>()) l->setFixedWidth(kWidth - 48);

  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &AddDeviceWindow::tick);
  connect(&model_, &HostModel::changed, this, &AddDeviceWindow::scheduleRebuild);
  rebuildState();
}

// A visible window gets no new show event, so it is refreshed directly; a hidden one is refreshed
// by showEvent(). Either way one call asks for one link.
void AddDeviceWindow::openAndRefresh() {
  if (isVisible()) {
    refresh();
  } else {
    show();  // minting happens as the window is shown
  }
  raise();
  activateWindow();
}

void AddDeviceWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;  // the window manager mapping it again: not a new opening
  refresh();
  tick_.start();
}

void AddDeviceWindow::closeEvent(QCloseEvent* event) {
  tick_.stop();
  model_.invalidatePairing();
  QWidget::closeEvent(event);
}

// Without a link, the old image is gone but expires_ stays as it was, so the display depends on
// unreachable_ and on the earlier expiry.
void AddDeviceWindow::refresh() {
  auto minted = model_.beginPairing();
  image_ = QImage();
  unreachable_ = std::move(minted.unreachable);
  if (minted.link.empty()) {
    if (!unreachable_.empty()) uri_.clear();  // the earlier link stopped working
    scheduleRebuild();
    return;
  }
  if (auto qr = PairingManager::qrImage(minted.link, kQrScale)) {
    // The row length is given because QImage otherwise expects rows padded to 4 bytes: a 290 pixel
    // row would be read as 292.
    QImage grey(qr->pixels.data(), qr->width, qr->height, qr->width, QImage::Format_Grayscale8);
    // The QImage above only borrows the pixels of qr, which ends with this block; copy() gives
    // image_ its own.
    image_ = grey.copy();
  }
  uri_ = std::move(minted.link);
  copied_ = false;
  expires_ = minted.expires;
  now_ = model_.clock().wallNow();
  scheduleRebuild();
}

void AddDeviceWindow::copyLink() {
  // The button can still be there just after expiry, until the pending rebuild runs. now_ is the
  // last stored reading, not a fresh one.
  if (uri_.empty() || now_ >= expires_) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(uri_));
  copied_ = true;
  scheduleRebuild();
}

void AddDeviceWindow::tick() {
  now_ = model_.clock().wallNow();
  if (now_ >= expires_) {
    model_.invalidatePairing();
    uri_.clear();
  }
  scheduleRebuild();
}

// Several changes in one pass of the event loop cost one rebuild, and a clicked button is not
// replaced while its own handler runs.
void AddDeviceWindow::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared first, so that a change arriving during the rebuild can schedule another.
    rebuildPending_ = false;
    rebuildState();
  });
}

void AddDeviceWindow::rebuildState() {
  while (QLayoutItem* item = stateLayout_->takeAt(0)) {
    // Deleting a layout item does not delete its widget, so both are released.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  auto add = [this](QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) {
      l->setFixedWidth(kWidth - 48);
      l->setAlignment(Qt::AlignHCenter);
    }
    stateLayout_->addWidget(w, 0, Qt::AlignHCenter);
  };
  // The order decides: a finished pairing outranks a link that expires later, and expiry is tested
  // before the image because tick() leaves image_ set.
  if (!model_.pairedName().empty()) {
    add(label(t::fill(t::kPaired, {model_.pairedName()}), Text::title3));
    add(label(std::string(t::kMayClose), Text::caption, false, kSecondary));
    auto* again = button(t::kAddAnother);
    connect(again, &QPushButton::clicked, this, &AddDeviceWindow::refresh);
    add(again);
  } else if (!unreachable_.empty()) {
    add(label(std::string(t::kUnreachable), Text::body, false, kRed));
    add(label(unreachable_, Text::caption, false, kSecondary));
    auto* again = button(t::kNewLink);
    connect(again, &QPushButton::clicked, this, &AddDeviceWindow::refresh);
    add(again);
  } else if (now_ >= expires_) {
    add(label(std::string(t::kExpired), Text::body, false, kRed));
    auto* again = button(t::kNewLink);
    connect(again, &QPushButton::clicked, this, &AddDeviceWindow::refresh);
    add(again);
  } else if (!image_.isNull()) {
    auto* frame = new QFrame;
    frame->setObjectName("qrFrame");
    frame->setStyleSheet("#qrFrame { background: white; border-radius: 16px; }");
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(12, 12, 12, 12);
    auto* qr = new QLabel;
    qr->setObjectName("qrCode");
    // Fast scaling takes the nearest pixel, keeping the edges of the modules sharp instead of
    // blending them to grey.
    qr->setPixmap(QPixmap::fromImage(
        image_.scaled(kQrSide, kQrSide, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
    qr->setFixedSize(kQrSide, kQrSide);
    frameLayout->addWidget(qr);
    stateLayout_->addWidget(frame, 0, Qt::AlignHCenter);
    auto* countdown = label(pairing_link::countdownText(pairing_link::remainingSeconds(now_, expires_)),
                            Text::caption, false, kSecondary);
    QFont f = countdown->font();
    f.setStyleHint(QFont::Monospace);
    countdown->setFont(f);
    add(countdown);
    auto* copy = button(copied_ ? t::kCopied : t::kCopyLink);
    copy->setIcon(QIcon::fromTheme(copied_ ? "emblem-ok-symbolic" : "insert-link"));
    copy->setEnabled(!uri_.empty());
    connect(copy, &QPushButton::clicked, this, &AddDeviceWindow::copyLink);
    add(copy);
  } else {
    add(label(std::string(t::kNoQr), Text::body, false, kRed));
  }
}

}  // namespace tavrin
