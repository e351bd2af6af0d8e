// "Another application" for the clipboard tests: a second X client that takes the CLIPBOARD
// with the representations named on its command line ("type=text" or "type=@file" for a
// file's bytes), prints "owned" once it holds it, and exits when another client takes it.
#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  auto* data = new QMimeData;
  for (const QString& argument : app.arguments().mid(1)) {
    const qsizetype equals = argument.indexOf(QLatin1Char('='));
    if (equals < 0) return 2;
    const QString value = argument.mid(equals + 1);
    QByteArray bytes = value.toUtf8();
    if (value.startsWith(QLatin1Char('@'))) {
      QFile file(value.mid(1));
      if (!file.open(QIODevice::ReadOnly)) return 2;
      bytes = file.readAll();
    }
    data->setData(argument.left(equals), bytes);
  }
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(data, QClipboard::Clipboard);
  if (!clipboard->ownsClipboard()) return 1;
  QObject::connect(clipboard, &QClipboard::changed, [clipboard](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard()) QCoreApplication::quit();
  });
  std::printf("owned\n");
  std::fflush(stdout);
  return QGuiApplication::exec();
}
