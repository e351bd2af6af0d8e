#include "platform/linux/qt_pasteboard.h"

#include <QtCore/QMimeData>
#include <QtCore/QThread>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/platform_log.h"


namespace tavrin {
namespace {

// Runs `work` on the GUI thread and waits for it, at most `limit`: the GUI thread may itself be
// waiting for the caller's queue (the application shutting the session down), and then the
// work never runs. It must therefore own everything it touches. False when it did not run in
// time (it may still run later).
bool onGuiThread(std::function<void()> work, std::chrono::milliseconds limit) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  if (QThread::currentThread() == app->thread()) {
    work();
    return true;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  QMetaObject::invokeMethod(
      app,
      [work = std::move(work), done] {
        work();
        std::lock_guard l(done->mutex);
        done->ran = true;
        done->cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock l(done->mutex);
  if (done->cv.wait_for(l, limit, [&] { return done->ran; })) return true;
  PlatformLog::warn("clipboard: the GUI thread did not answer; clipboard step skipped");
  return false;
}

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

QString qString(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QByteArray qBytes(const std::string& bytes) {
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

std::string stdBytes(const QByteArray& bytes) {
  return std::string(bytes.constData(), size_t(bytes.size()));
}

}  // namespace

QtPasteboard::QtPasteboard(std::chrono::milliseconds guiWait) : guiWait_(guiWait) {
  onGuiThread(
      [this] {
        connection_ = QObject::connect(clipboard(), &QClipboard::changed,
                                       [this](QClipboard::Mode mode) {
                                         if (mode == QClipboard::Clipboard) noticeChange();
                                       });
      },
      guiWait_);
}

QtPasteboard::~QtPasteboard() {
  // On the GUI thread, so no notification is running into this object meanwhile.
  onGuiThread([connection = connection_] { QObject::disconnect(connection); }, guiWait_);
}

void QtPasteboard::noticeChange() {
  if (writing_) return;
  // The notification of our own write: the clipboard still holds what we put there.
  if (written_ && clipboard()->ownsClipboard() &&
      clipboard()->mimeData(QClipboard::Clipboard) == written_.data())
    return;
  ++changes_;
}

void QtPasteboard::write(QMimeData* data) {
  written_ = data;
  writing_ = true;
  if (data) {
    clipboard()->setMimeData(data, QClipboard::Clipboard);
  } else {
    clipboard()->clear(QClipboard::Clipboard);
  }
  writing_ = false;
  ++changes_;
}

// Each read below fills an answer it shares with the GUI thread: a step that did not run in
// time may still run later, after the caller has gone.

Pasteboard::Contents QtPasteboard::save() {
  auto saved = std::make_shared<Contents>();
  const bool ran = onGuiThread(
      [saved] {
        const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
        if (data == nullptr) return;
        for (const QString& format : data->formats())
          saved->push_back({format.toStdString(), stdBytes(data->data(format))});
      },
      guiWait_);
  return ran ? *saved : Contents{};
}

void QtPasteboard::putMarkedText(const std::string& text) {
  onGuiThread(
      [this, text] {
        auto* data = new QMimeData;
        data->setText(qString(text));
        data->setData(QString::fromLatin1(kTransientType), QByteArray());
        data->setData(QString::fromLatin1(kConcealedType), QByteArray());
        data->setData(QString::fromLatin1(kPasswordManagerHintType),
                      QByteArray(kPasswordManagerHintValue));
        write(data);
      },
      guiWait_);
}

void QtPasteboard::restore(const Contents& contents) {
  onGuiThread(
      [this, contents] {
        if (contents.empty()) {
          write(nullptr);
          return;
        }
        auto* data = new QMimeData;
        for (const auto& entry : contents)
          data->setData(QString::fromStdString(entry.type), qBytes(entry.data));
        write(data);
      },
      guiWait_);
}

uint64_t QtPasteboard::changeCount() { return changes_.load(); }

std::vector<std::string> QtPasteboard::types() {
  auto types = std::make_shared<std::vector<std::string>>();
  const bool ran = onGuiThread(
      [types] {
        if (const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard))
          for (const QString& format : data->formats()) types->push_back(format.toStdString());
      },
      guiWait_);
  return ran ? *types : std::vector<std::string>{};
}

std::optional<std::string> QtPasteboard::data(const std::string& type) {
  auto bytes = std::make_shared<std::optional<std::string>>();
  const bool ran = onGuiThread(
      [bytes, type] {
        const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
        const QString format = QString::fromStdString(type);
        if (data != nullptr && data->hasFormat(format)) *bytes = stdBytes(data->data(format));
      },
      guiWait_);
  return ran ? *bytes : std::nullopt;
}

std::optional<std::string> QtPasteboard::text() {
  auto text = std::make_shared<std::optional<std::string>>();
  const bool ran = onGuiThread(
      [text] {
        const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
        if (data != nullptr && data->hasText()) *text = stdBytes(data->text().toUtf8());
      },
      guiWait_);
  return ran ? *text : std::nullopt;
}

void QtPasteboard::putText(const std::string& text) {
  onGuiThread(
      [this, text] {
        auto* data = new QMimeData;
        data->setText(qString(text));
        write(data);
      },
      guiWait_);
}

void QtPasteboard::putPng(const std::string& png) {
  onGuiThread(
      [this, png] {
        auto* data = new QMimeData;
        data->setData(QString::fromLatin1(kPngType), qBytes(png));
        write(data);
      },
      guiWait_);
}

}  // namespace tavrin
