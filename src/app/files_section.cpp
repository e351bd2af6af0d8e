#include "app/files_section.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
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
#include "app/style.h"
#include "platform/text_format.h"

namespace tavrin {
namespace {

using Kind = FileTransferState::Kind;
using style::Text;
using style::kSecondary;
using style::kRed;

// The section's texts, exactly as the user sees them.
constexpr std::string_view kHeader = "ファイル";
constexpr std::string_view kClear = "一覧を消す";
constexpr std::string_view kSendTo = "%@ に送る…";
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

QString q(std::string_view text) { return QString::fromUtf8(text.data(), int(text.size())); }

std::string bytes(uint64_t count) {
  return QLocale().formattedDataSize(qint64(count), 1, QLocale::DataSizeSIFormat).toStdString();
}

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
  explicit MiddleElidedLabel(QString text) : full_(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setAccessibleName(full_);
    setText(full_);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
  }

 private:
  QString full_;
};

// The dashed zone that takes file drops; each dropped file is handed on by itself.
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
  bool targeted() const { return targeted_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!hasFile(event->mimeData())) return event->ignore();
    event->acceptProposedAction();
    setTargeted(true);
  }
  void dragLeaveEvent(QDragLeaveEvent*) override { setTargeted(false); }
  void dropEvent(QDropEvent* event) override {
    setTargeted(false);
    event->acceptProposedAction();
    for (const QUrl& url : event->mimeData()->urls()) {
      if (!url.isLocalFile()) continue;
      // Each file is handed on by itself, after the drop has returned.
      QMetaObject::invokeMethod(
          qApp, [send = sendFiles_, path = url.toLocalFile().toStdString()] {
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
    pen.setDashPattern({4, 4});
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }

 private:
  static bool hasFile(const QMimeData* data) {
    if (data == nullptr) return false;
    for (const QUrl& url : data->urls())
      if (url.isLocalFile()) return true;
    return false;
  }
  void setTargeted(bool on) {
    targeted_ = on;
    update();
  }
  std::function<void(const AppFeatures::Files&)> sendFiles_;
  bool targeted_ = false;
};

QWidget* statusLine(const FileTransferItem& item) {
  auto line = [](std::string text, const QString& color) {
    return style::label(std::move(text), Text::caption2, false, color);
  };
  switch (item.state.kind) {
    case Kind::waiting:
      return line(std::string(kWaiting), kSecondary);
    case Kind::preparing:
      return line(std::string(kPreparing), kSecondary);
    case Kind::verifying:
      return line(std::string(kVerifying), kSecondary);
    case Kind::done:
      return line(fillFormat(item.outgoing ? kSent : kReceived, {bytes(item.size)}), kSecondary);
    case Kind::failed:
      return line(item.state.message, kRed);
    case Kind::sending:
      break;
  }
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar;
  bar->setRange(0, 1000);
  bar->setValue(item.size == 0 ? 1000 : int(double(item.done) / double(item.size) * 1000));
  bar->setTextVisible(false);
  bar->setMaximumHeight(6);
  layout->addWidget(bar, 1);
  auto* count = line(bytes(item.done) + " / " + bytes(item.size), kSecondary);
  count->setWordWrap(false);
  QFont digits = count->font();
  digits.setStyleHint(QFont::Monospace);
  count->setFont(digits);
  layout->addWidget(count);
  return row;
}

QWidget* transferRow(const FileTransferItem& item, const FilesSectionActions& actions) {
  auto* row = new QWidget;
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* title = new QHBoxLayout;
  auto* name = new MiddleElidedLabel(q(item.outgoing ? "↑ " : "↓ ") + QString::fromStdString(item.name));
  name->setFont(style::font(Text::caption));
  title->addWidget(name, 1);
  if (!item.state.finished()) {
    title->addWidget(captionButton(kCancel, [cancel = actions.cancel, id = item.id] {
      if (cancel) cancel(id);
    }));
  } else if (item.state.kind == Kind::done && item.savedURL) {
    title->addWidget(captionButton(kReveal, [reveal = actions.reveal, url = *item.savedURL] {
      if (reveal) reveal(url);
    }));
  } else if (item.state.kind == Kind::done) {
    title->addWidget(style::label(std::string(kDone), Text::caption, false, kSecondary));
  }
  column->addLayout(title);
  column->addWidget(statusLine(item));
  return row;
}

}  // namespace

QWidget* makeFilesSection(const FilesSectionView& view, FilesSectionActions actions,
                          QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->addWidget(style::label(std::string(kHeader), Text::subheadline), 1);
  const bool anyFinished = std::any_of(view.transfers.begin(), view.transfers.end(),
                                       [](const auto& item) { return item.state.finished(); });
  if (anyFinished) header->addWidget(captionButton(kClear, actions.clearFinished));
  auto* send = new QPushButton(QString::fromStdString(fillFormat(kSendTo, {view.peerName})));
  send->setEnabled(view.connected);
  QObject::connect(send, &QPushButton::clicked, send, [choose = actions.chooseFiles] {
    if (choose) choose();
  });
  header->addWidget(send);
  column->addLayout(header);

  if (view.connected) column->addWidget(new DropZone(actions.sendFiles));
  for (const auto& item : view.transfers) column->addWidget(transferRow(item, actions));
  return section;
}

QWidget* makeFilesSection(HostModel& model, QWidget* parent) {
  FilesSectionView view{model.transfers(), model.status().connected, model.peerName()};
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
  actions.reveal = revealInFileManager;
  return makeFilesSection(view, std::move(actions), parent);
}

void revealInFileManager(const std::filesystem::path& file) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string()))
                          .toString(QUrl::FullyEncoded)}
       << QString();
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  if (reply.type() == QDBusMessage::ReplyMessage) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}

}  // namespace tavrin
