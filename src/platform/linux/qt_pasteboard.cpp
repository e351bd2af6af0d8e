#include "platform/linux/qt_pasteboard.h"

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

QtPasteboard::QtPasteboard() {
  onGuiThread([this] {
    connection_ = QObject::connect(clipboard(), &QClipboard::changed,
                                   [this](QClipboard::Mode mode) {
                                     if (mode == QClipboard::Clipboard) noticeChange();
                                   });
  });
}

QtPasteboard::~QtPasteboard() {
  // On the GUI thread, so no notification is running into this object meanwhile.
  onGuiThread([this] { QObject::disconnect(connection_); });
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

Pasteboard::Contents QtPasteboard::save() {
  Contents saved;
  onGuiThread([&] {
    const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return;
    for (const QString& format : data->formats())
      saved.push_back({format.toStdString(), stdBytes(data->data(format))});
  });
  return saved;
}

void QtPasteboard::putMarkedText(const std::string& text) {
  onGuiThread([&] {
    auto* data = new QMimeData;
    data->setText(qString(text));
    data->setData(QString::fromLatin1(kTransientType), QByteArray());
    data->setData(QString::fromLatin1(kConcealedType), QByteArray());
    data->setData(QString::fromLatin1(kPasswordManagerHintType),
                  QByteArray(kPasswordManagerHintValue));
    write(data);
  });
}

void QtPasteboard::restore(const Contents& contents) {
  onGuiThread([&] {
    if (contents.empty()) {
      write(nullptr);
      return;
    }
    auto* data = new QMimeData;
    for (const auto& entry : contents)
      data->setData(QString::fromStdString(entry.type), qBytes(entry.data));
    write(data);
  });
}

uint64_t QtPasteboard::changeCount() { return changes_.load(); }

std::vector<std::string> QtPasteboard::types() {
  std::vector<std::string> types;
  onGuiThread([&] {
    if (const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard))
      for (const QString& format : data->formats()) types.push_back(format.toStdString());
  });
  return types;
}

std::optional<std::string> QtPasteboard::data(const std::string& type) {
  std::optional<std::string> bytes;
  onGuiThread([&] {
    const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
    const QString format = QString::fromStdString(type);
    if (data != nullptr && data->hasFormat(format)) bytes = stdBytes(data->data(format));
  });
  return bytes;
}

std::optional<std::string> QtPasteboard::text() {
  std::optional<std::string> text;
  onGuiThread([&] {
    const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
    if (data != nullptr && data->hasText()) text = stdBytes(data->text().toUtf8());
  });
  return text;
}

void QtPasteboard::putText(const std::string& text) {
  onGuiThread([&] {
    auto* data = new QMimeData;
    data->setText(qString(text));
    write(data);
  });
}

void QtPasteboard::putPng(const std::string& png) {
  onGuiThread([&] {
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kPngType), qBytes(png));
    write(data);
  });
}

}  // namespace tavrin
