/*
 * Builds the panel's file transfer area: a send button, a drop zone and one row for each transfer.
 * State flows one way: the model is copied into a FilesSectionView, FilesSection::update() applies
 * it, and the rows show it. User input flows back through the FilesSectionActions callbacks to the
 * model or its session, and the widgets do not change the transfer list themselves. The model's
 * change signal then brings the next view, through the event queue. The callbacks may be empty,
 * and the model may be destroyed before the section, so both are tested at the time of use.
 */
#include "app/files_section.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/host_model.h"
#include "app/keyed_rows.h"
#include "app/style.h"
#include "platform/text_format.h"

namespace tavrin {
namespace {

using Kind = FileTransferState::Kind;
using style::Text;
using style::kSecondary;
using style::kRed;

// How long the file manager has to answer "ShowItems" before the folder is opened instead.
constexpr int kShowItemsTimeoutMs = 3000;

// The section's texts, exactly as the user sees them.
constexpr std::string_view kHeader = "ファイル";
constexpr std::string_view kClear = "一覧を消す";
constexpr std::string_view kSendTo = "%@ に送る…";
// Serves twice: as the visible hint inside the zone and as the zone's accessible name.
constexpr std::string_view kDropHint =
    "ここかメニューバーのアイコンにファイルをドロップしても送れます。端末から届いたファイルは「ダウンロード」に保存します。";
constexpr std::string_view kCancel = "取り消し";
constexpr std::string_view kReveal = "Finder で表示";
constexpr std::string_view kDone = "完了";
constexpr std::string_view kWaiting = "送る順番を待っています";
constexpr std::string_view kPreparing = "準備中…";
constexpr std::string_view kVerifying = "確かめています…";
constexpr std::string_view kSent = "送りました（%@）";
constexpr std::string_view kReceived = "受け取りました（%@）";

// Passes the length along because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), int(text.size())); }

// SI units count in thousands, so 1500000 bytes become 1.5 MB, with the decimal sign of the
// default locale.
std::string bytes(uint64_t count) {
  return QLocale().formattedDataSize(qint64(count), 1, QLocale::DataSizeSIFormat).toStdString();
}

// The button starts without a parent; the layout it is added to gives it one. The callback is
// copied into the connection, which ends with the button.
QPushButton* captionButton(std::string_view text, std::function<void()> pressed) {
  auto* button = new QPushButton(q(text));
  button->setFont(style::font(Text::caption));
  QObject::connect(button, &QPushButton::clicked, button, [pressed] {
    if (pressed) pressed();
  });
  return button;
}

// A one-line label that elides its text in the middle to the width it is given.
class MiddleElidedLabel final : public QLabel {
 public:
  MiddleElidedLabel() {
    // File names come from outside, so one that contains markup has to appear literally and not be
    // rendered as rich text.
    setTextFormat(Qt::PlainText);
    // With the width hint ignored, a long name cannot widen the row; the label takes whatever
    // width the buttons leave.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  void setFullText(const QString& text) {
    // Progress updates repeat the same name many times, so an unchanged one skips the eliding and
    // the new layout.
    if (text == full_) return;
    full_ = text;
    // Screen readers get the whole name even while the visible text is shortened.
    setAccessibleName(full_);
    elide();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // From the first resize on, width() is one the label was really given, so eliding can start.
    // Each later resize elides again from full_, so a wider label regains the characters it had
    // lost.
    laidOut_ = true;
    elide();
  }

 private:
  // The whole text until the layout has given the label its width.
  void elide() {
    setText(laidOut_ ? fontMetrics().elidedText(full_, Qt::ElideMiddle, width()) : full_);
  }
  QString full_;
  bool laidOut_ = false;
};

}  // namespace

// The dashed zone that takes file drops; each dropped file is handed on by itself. A drop is
// a copy whatever the source proposes (never a move, which would have the source delete the
// file); a source that offers no copy is refused.
class DropZone final : public QWidget {
 public:
  explicit DropZone(std::function<void(const AppFeatures::Files&)> sendFiles)
      : sendFiles_(std::move(sendFiles)) {
    setAcceptDrops(true);
    setAccessibleName(q(kDropHint));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(style::label(std::string(kDropHint), Text::caption, false, kSecondary));
  }

 protected:
  // The highlight goes on only once the drag is accepted. A drag without a local file, or one that
  // offers no copy, leaves the zone unlit.
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!hasFile(event->mimeData())) return event->ignore();
    if (takeAsCopy(event)) setTargeted(true);
  }
  // Every move event carries its own answer, so the copy action has to be set again each time and
  // not just on entry.
  void dragMoveEvent(QDragMoveEvent* event) override {
    if (hasFile(event->mimeData())) takeAsCopy(event);
  }
  void dragLeaveEvent(QDragLeaveEvent*) override { setTargeted(false); }
  void dropEvent(QDropEvent* event) override {
    // No leave event follows a drop, so the highlight is cleared here, before the refusal below
    // can return early.
    setTargeted(false);
    if (!takeAsCopy(event)) return;
    for (const QUrl& url : event->mimeData()->urls()) {
      // A mixed drop is sorted out here: two files and a web link give two calls, and the link is
      // skipped.
      if (!url.isLocalFile()) continue;
      // Each file is handed on by itself, after the drop has returned.
      QMetaObject::invokeMethod(
          qApp, [send = sendFiles_, path = url.toLocalFile().toStdString()] {
            // Callback and path are captured by value, since the drop event is gone by now. The
            // application object is the context, so the files are still handed on if the zone was
            // deleted in between.
            if (send) send({std::filesystem::path(path)});
          },
          Qt::QueuedConnection);
    }
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = targeted_ ? style::blue() : QColor(kSecondary);
    if (!targeted_) color.setAlphaF(0.4);
    QPen pen(color, 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // Dash lengths are in pen widths, so with a width of 1 this gives 4 units of line and 4 of
    // gap.
    pen.setDashPattern({4, 4});
    painter.setPen(pen);
    // The half-unit inset keeps the whole outline inside the widget: across a width of 100 it runs
    // from 0.5 to 99.5, and the line covers 0 to 100.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }

 private:
  // Enter and move events derive from QDropEvent, so one helper answers all three. With copy and
  // move on offer it picks copy; with move alone it ignores the event and returns false.
  static bool takeAsCopy(QDropEvent* event) {
    if (!(event->possibleActions() & Qt::CopyAction)) {
      event->ignore();
      return false;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
  }
  // One local file is enough to accept the drag; dropEvent() filters out the rest.
  static bool hasFile(const QMimeData* data) {
    if (data == nullptr) return false;
    for (const QUrl& url : data->urls())
      if (url.isLocalFile()) return true;
    return false;
  }
  void setTargeted(bool on) {
    targeted_ = on;
    QWidget::update();
  }
  std::function<void(const AppFeatures::Files&)> sendFiles_;
  bool targeted_ = false;
};

// One transfer: its name, its action (cancel, show in the file manager or "完了") and its status
// line (a text, or the progress bar with the byte counts while bytes move). The widgets of every
// state are made once; update() shows those of the item's state.
class TransferRow final : public QWidget {
 public:
  explicit TransferRow(const FilesSectionActions& actions) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addLayout(titleRow(actions));
    statusText_ = style::label("", Text::caption2, false, kSecondary);
    column->addWidget(statusText_);
    column->addWidget(progressRow());
  }

  using QWidget::update;
  // The using-declaration above keeps QWidget's repaint overloads visible, which this overload
  // would otherwise hide.
  void update(const FileTransferItem& item) {
    id_ = item.id;
    // Empty when nothing was saved, but the button that passes it on is hidden in that case.
    saved_ = item.savedURL.value_or(std::filesystem::path());
    name_->setFullText(q(item.outgoing ? "↑ " : "↓ ") + QString::fromStdString(item.name));
    const bool done = item.state.kind == Kind::done;
    // A done item shows either the reveal button or the done mark, depending on whether it has a
    // saved path; a failed one shows neither.
    cancel_->setVisible(!item.state.finished());
    reveal_->setVisible(done && item.savedURL.has_value());
    doneMark_->setVisible(done && !item.savedURL.has_value());
    updateStatus(item);
  }

 private:
  QHBoxLayout* titleRow(const FilesSectionActions& actions) {
    auto* title = new QHBoxLayout;
    name_ = new MiddleElidedLabel;
    name_->setFont(style::font(Text::caption));
    title->addWidget(name_, 1);
    // The handler reads id_ when clicked, not when made, so the button follows whatever item
    // update() last set. The reveal button does the same with saved_.
    cancel_ = captionButton(kCancel, [this, cancel = actions.cancel] {
      if (cancel) cancel(id_);
    });
    reveal_ = captionButton(kReveal, [this, reveal = actions.reveal] {
      if (reveal) reveal(saved_);
    });
    doneMark_ = style::label(std::string(kDone), Text::caption, false, kSecondary);
    for (QWidget* action : {static_cast<QWidget*>(cancel_), static_cast<QWidget*>(reveal_),
                            static_cast<QWidget*>(doneMark_)}) {
      // An explicit hide keeps the widget from appearing along with its parent; from then on
      // update() decides which one shows.
      action->hide();
      title->addWidget(action);
    }
    return title;
  }

  // Bar and byte count share one container, so a single setVisible() swaps them for the status
  // text.
  QWidget* progressRow() {
    progress_ = new QWidget;
    auto* layout = new QHBoxLayout(progress_);
    layout->setContentsMargins(0, 0, 0, 0);
    bar_ = new QProgressBar;
    bar_->setRange(0, kBarSteps);
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(6);
    layout->addWidget(bar_, 1);
    count_ = style::label("", Text::caption2, false, kSecondary);
    count_->setWordWrap(false);
    QFont digits = count_->font();
    digits.setStyleHint(QFont::Monospace);
    count_->setFont(digits);
    layout->addWidget(count_);
    progress_->hide();
    return progress_;
  }

  // Sending is the one state drawn with the bar; every other state uses the text line, so exactly
  // one of the two is visible.
  void updateStatus(const FileTransferItem& item) {
    const bool moving = item.state.kind == Kind::sending;
    progress_->setVisible(moving);
    statusText_->setVisible(!moving);
    if (moving) {
      // An empty file counts as complete, which also avoids a division by zero. Otherwise the
      // share is scaled to the bar: 3 MB of 12 MB gives 250 of 1000 steps.
      bar_->setValue(item.size == 0 ? kBarSteps
                                    : int(double(item.done) / double(item.size) * kBarSteps));
      count_->setText(QString::fromStdString(bytes(item.done) + " / " + bytes(item.size)));
      return;
    }
    statusText_->setText(QString::fromStdString(statusText(item)));
    // Set again with each text, so red stays tied to the failed state.
    style::setSheet(statusText_,
                    "color: " + (item.state.kind == Kind::failed ? kRed : kSecondary) + ";");
  }

  // A failure shows the message it carries. Sending falls through to an empty string, as the
  // progress bar speaks for it. Without a default branch, compilers can warn when a new kind is
  // left out.
  static std::string statusText(const FileTransferItem& item) {
    switch (item.state.kind) {
      case Kind::waiting: return std::string(kWaiting);
      case Kind::preparing: return std::string(kPreparing);
      case Kind::verifying: return std::string(kVerifying);
      case Kind::done: return fillFormat(item.outgoing ? kSent : kReceived, {bytes(item.size)});
      case Kind::failed: return item.state.message;
      case Kind::sending: break;
    }
    return {};
  }

  // A fixed scale, because QProgressBar works in int while sizes are 64-bit byte counts.
  static constexpr int kBarSteps = 1000;
  std::string id_;
  std::filesystem::path saved_;
  MiddleElidedLabel* name_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* reveal_ = nullptr;
  QLabel* doneMark_ = nullptr;
  QLabel* statusText_ = nullptr;
  QWidget* progress_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* count_ = nullptr;
};

// The parameter is moved from at once, so the body has to read the member actions_ instead.
FilesSection::FilesSection(FilesSectionActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->addWidget(style::label(std::string(kHeader), Text::subheadline), 1);
  clear_ = captionButton(kClear, actions_.clearFinished);
  clear_->hide();
  header->addWidget(clear_);
  send_ = new QPushButton;
  QObject::connect(send_, &QPushButton::clicked, send_, [choose = actions_.chooseFiles] {
    if (choose) choose();
  });
  header->addWidget(send_);
  column->addLayout(header);

  zone_ = new DropZone(actions_.sendFiles);
  // Stays hidden until update() reports a connection.
  zone_->hide();
  column->addWidget(zone_);

  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  column->addLayout(rows);
  // The id is the key that ties a row to its transfer from one update to the next. A new row gets
  // just the callbacks; its content comes through TransferRow::update().
  rows_ = std::make_unique<KeyedRows<TransferRow, FileTransferItem>>(
      rows, [](const FileTransferItem& item) { return item.id; },
      [this](const FileTransferItem&) { return new TransferRow(actions_); });
}

// Defined here, where TransferRow is a complete type, because destroying rows_ needs it.
FilesSection::~FilesSection() = default;

void FilesSection::update(const FilesSectionView& view) {
  const bool anyFinished = std::any_of(view.transfers.begin(), view.transfers.end(),
                                       [](const auto& item) { return item.state.finished(); });
  // An empty list has no finished item, so the clear button is hidden then too.
  clear_->setVisible(anyFinished);
  send_->setText(QString::fromStdString(fillFormat(kSendTo, {view.peerName})));
  // Without a connection the send button stays visible but disabled, while the drop zone
  // disappears. The transfers remain listed either way.
  send_->setEnabled(view.connected);
  zone_->setVisible(view.connected);
  rows_->update(view.transfers);
}

// Applies the first view before returning, so the section has its texts and rows without waiting
// for a change signal.
FilesSection* makeFilesSection(const FilesSectionView& view, FilesSectionActions actions,
                               QWidget* parent) {
  auto* section = new FilesSection(std::move(actions), parent);
  section->update(view);
  return section;
}

namespace {

FilesSectionView viewOf(const HostModel& model) {
  return {model.transfers(), model.status().connected, model.peerName()};
}

// Each callback holds a weak pointer to the model and does nothing once the model is gone. The two
// that reach the session also test it, since a model can be without one.
FilesSectionActions actionsOn(HostModel& model) {
  QPointer<HostModel> weak(&model);
  FilesSectionActions actions;
  actions.chooseFiles = [weak] {
    if (weak) weak->chooseFilesToSend();
  };
  actions.sendFiles = [weak](const AppFeatures::Files& files) {
    if (weak) weak->sendFiles(files);
  };
  actions.clearFinished = [weak] {
    if (weak && weak->session()) weak->session()->clearFinishedFiles();
  };
  actions.cancel = [weak](const std::string& id) {
    if (weak && weak->session()) weak->session()->cancelFile(id);
  };
  // Needs neither model nor session, so it works on a saved file at any time.
  actions.reveal = revealInFileManager;
  return actions;
}

}  // namespace

FilesSection* makeFilesSection(HostModel& model, QWidget* parent) {
  FilesSection* section = makeFilesSection(viewOf(model), actionsOn(model), parent);
  // Queued: a change the section's own button caused never changes the section under it.
  QObject::connect(
      &model, &HostModel::changed, section,
      [section, weak = QPointer<HostModel>(&model)] {
        // The section is the connection's context, so its raw pointer is not used after it is
        // deleted. The model needs the weak pointer, because a queued call can still arrive after
        // its sender is destroyed.
        if (weak) section->update(viewOf(*weak));
      },
      Qt::QueuedConnection);
  return section;
}

// Asks the desktop's file manager over D-Bus to show the file. The call is asynchronous, so a slow
// or absent file manager does not block the GUI.
void revealInFileManager(const std::filesystem::path& file) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string()))
                          .toString(QUrl::FullyEncoded)}
       << QString();
  // Worked out now and captured by value, because the caller's path may be gone when the reply
  // comes.
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
  auto* watcher = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(call, kShowItemsTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [folder](QDBusPendingCallWatcher* answered) {
                     // A missing service and an expired timeout both arrive as errors, so either
                     // one opens the folder without selecting the file.
                     if (answered->isError()) QDesktopServices::openUrl(folder);
                     // The watcher has no parent and is still emitting its signal, so it is
                     // deleted later from the event loop.
                     answered->deleteLater();
                   });
}

}  // namespace tavrin
