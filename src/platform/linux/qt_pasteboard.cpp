#include "platform/linux/qt_pasteboard.h"

#include <QtCore/QMetaObject>
#include <QtCore/QMimeData>
#include <QtCore/QThread>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

namespace tavrin {
namespace {

template <typename F>
void onGuiThread(F&& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  if (QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(app, std::forward<F>(work), Qt::BlockingQueuedConnection);
}

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

}  // namespace

Pasteboard::Contents QtPasteboard::save() {
  Contents saved;
  onGuiThread([&] {
    const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return;
    for (const QString& format : data->formats()) {
      const QByteArray bytes = data->data(format);
      saved.push_back({format.toStdString(), bytes.toStdString()});
    }
  });
  return saved;
}

void QtPasteboard::putMarkedText(const std::string& text) {
  onGuiThread([&] {
    auto* data = new QMimeData;
    data->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
    data->setData(QString::fromLatin1(kTransientType), QByteArray());
    data->setData(QString::fromLatin1(kConcealedType), QByteArray());
    data->setData(QString::fromLatin1(kPasswordManagerHintType),
                  QByteArray(kPasswordManagerHintValue));
    clipboard()->setMimeData(data, QClipboard::Clipboard);
  });
}

void QtPasteboard::restore(const Contents& contents) {
  onGuiThread([&] {
    if (contents.empty()) {
      clipboard()->clear(QClipboard::Clipboard);
      return;
    }
    auto* data = new QMimeData;
    for (const auto& entry : contents)
      data->setData(QString::fromStdString(entry.type),
                    QByteArray(entry.data.data(), qsizetype(entry.data.size())));
    clipboard()->setMimeData(data, QClipboard::Clipboard);
  });
}

}  // namespace tavrin
