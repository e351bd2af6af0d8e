#include "platform/linux/qt_pasteboard.h"

#include <QtCore/QMetaObject>
#include <QtCore/QMimeData>
#include <QtCore/QThread>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "hostcore/log.h"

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
  Log::warn("clipboard: the GUI thread did not answer; clipboard step skipped");
  return false;
}

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

}  // namespace

Pasteboard::Contents QtPasteboard::save() {
  auto saved = std::make_shared<Contents>();
  const bool ran = onGuiThread(
      [saved] {
        const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
        if (data == nullptr) return;
        for (const QString& format : data->formats()) {
          const QByteArray bytes = data->data(format);
          saved->push_back({format.toStdString(), bytes.toStdString()});
        }
      },
      guiWait_);
  return ran ? *saved : Contents{};
}

void QtPasteboard::putMarkedText(const std::string& text) {
  onGuiThread([text] {
    auto* data = new QMimeData;
    data->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
    data->setData(QString::fromLatin1(kTransientType), QByteArray());
    data->setData(QString::fromLatin1(kConcealedType), QByteArray());
    data->setData(QString::fromLatin1(kPasswordManagerHintType),
                  QByteArray(kPasswordManagerHintValue));
    clipboard()->setMimeData(data, QClipboard::Clipboard);
  }, guiWait_);
}

void QtPasteboard::restore(const Contents& contents) {
  onGuiThread([contents] {
    if (contents.empty()) {
      clipboard()->clear(QClipboard::Clipboard);
      return;
    }
    auto* data = new QMimeData;
    for (const auto& entry : contents)
      data->setData(QString::fromStdString(entry.type),
                    QByteArray(entry.data.data(), qsizetype(entry.data.size())));
    clipboard()->setMimeData(data, QClipboard::Clipboard);
  }, guiWait_);
}

}  // namespace tavrin
