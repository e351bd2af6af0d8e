/*
 * Runs text commands from standard input against the live widgets and prints the answers.
 * readCommands() gathers bytes in buffer_ and passes each complete line to run(), which splits it
 * and acts on the panel, the pairing window, the alert or the tray icon. window() and dropTarget()
 * turn a name into a widget, or null when there is none. Commands are handled on the event loop's
 * thread, and answer() writes each reply line.
 */
#include "app/test_hook.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/add_device_window.h"
#include "app/panel.h"
#include "app/tray.h"

namespace tavrin {
namespace {

// Delivers a drag of one file and its drop, as the X server's drag and drop would.
bool dropFile(QWidget& target, const std::string& path) {
  // sendEvent() returns only after the event is handled, so the data can live on the stack through
  // both events. A refused enter ends the drag without a drop.
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
  const QPoint at = target.rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  return drop.isAccepted();
}

// std::endl flushes, so a reader at the other end of a pipe gets the line at once.
void answer(const std::string& line) {
  std::cout << "hook " << line << std::endl;
}

std::string oneLine(QString text) {
  return text.replace('\n', ' ').toStdString();
}

}  // namespace

bool TestHook::enabled() {
  const char* value = std::getenv("TAVRIN_HOST_TEST_HOOK");
  return value != nullptr && std::string(value) == "1";
}

TestHook::TestHook(MenuPanel& panel, AddDeviceWindow& pairWindow, TrayIcon& tray, QObject* parent)
    : QObject(parent),
      panel_(panel),
      pair_(pairWindow),
      tray_(tray),
      input_(STDIN_FILENO, QSocketNotifier::Read) {
  connect(&input_, &QSocketNotifier::activated, this, [this] { readCommands(); });
  answer("ready");
}

void TestHook::readCommands() {
  char chunk[4096];
  // One read per activation: standard input may block, and a second read with nothing there would
  // stall the GUI thread. What is left over activates the notifier again.
  const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (n <= 0) {
    // At end of input the descriptor stays readable, and the notifier would fire without end.
    input_.setEnabled(false);
    return;
  }
  buffer_.append(chunk, size_t(n));
  // A chunk may end within a command: "show pa" stays in buffer_ until "nel" and a newline come.
  // The line is taken out before it runs.
  for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    run(line);
  }
}

QWidget* TestHook::dropTarget(const std::string& name) const {
  if (name == "tray") {
    // The icon's window counts only once it takes drops, which StatusItemDrop::adopt() sees to;
    // until then the drop command answers "missing".
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->acceptDrops() &&
          QString(widget->metaObject()->className()).contains("QSystemTrayIconSys"))
        return widget;
    return nullptr;
  }
  if (QWidget* w = window(name))
    for (QWidget* child : w->findChildren<QWidget*>())
      if (child->acceptDrops() && child->isVisibleTo(w)) return child;
  return nullptr;
}

QWidget* TestHook::window(const std::string& name) const {
  if (name == "panel") return &panel_;
  if (name == "pair") return &pair_;
  if (name == "alert") return panel_.removalAlert();
  return nullptr;
}

void TestHook::run(const std::string& line) {
  // Only the first two spaces split: "click panel Add device" gives "click", "panel" and "Add
  // device", so a button's text or a path may hold spaces.
  const auto space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  const auto space2 = rest.find(' ');
  const std::string target = rest.substr(0, space2);
  const std::string argument = space2 == std::string::npos ? "" : rest.substr(space2 + 1);

  if (command == "tray") {
    const QRect g = tray_.icon().geometry();
    answer("tray available=" + std::to_string(QSystemTrayIcon::isSystemTrayAvailable()) +
           " visible=" + std::to_string(tray_.icon().isVisible()) +
           " dot=" + std::to_string(tray_.dotShown()) +
           " panel=" + std::to_string(panel_.isVisible()) + " geometry=" + std::to_string(g.x()) +
           "," + std::to_string(g.y()) + "," + std::to_string(g.width()) + "," +
           std::to_string(g.height()));
  } else if (line == "show panel") {
    if (!panel_.isVisible()) tray_.togglePanel();
    answer("ok");
  } else if (line == "hide panel") {
    panel_.hide();
    answer("ok");
  } else if (line == "open pair") {
    pair_.openAndRefresh();
    answer("ok");
  } else if (line == "close pair") {
    pair_.close();
    answer("ok");
  } else if (command == "click") {
    // The first match wins; a button without text is matched by its accessible name.
    QWidget* w = window(target);
    if (w != nullptr)
      for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(w) && (b->text().toStdString() == argument ||
                                  (b->text().isEmpty() && b->accessibleName().toStdString() == argument))) {
          b->click();
          answer("ok");
          return;
        }
    answer("missing");
  } else if (command == "dump") {
    if (QWidget* w = window(target)) {
      for (QWidget* child : w->findChildren<QWidget*>()) {
        // isVisibleTo() asks whether the child would show if w were shown, so a hidden window can
        // be dumped too.
        if (!child->isVisibleTo(w) || child->parent() == nullptr) continue;
        // A check box is a QAbstractButton too, so it has to be tested before the plain buttons.
        if (auto* l = qobject_cast<QLabel*>(child); l && !l->text().isEmpty())
          answer("text " + oneLine(l->text()));
        else if (auto* c = qobject_cast<QCheckBox*>(child))
          answer(std::string("text [") + (c->isChecked() ? "x" : " ") + "] " +
                 oneLine(c->text().isEmpty() ? c->accessibleName() : c->text()));
        else if (auto* b = qobject_cast<QAbstractButton*>(child))
          answer(std::string("text button") + (b->isEnabled() ? "" : "(disabled)") + ": " +
                 oneLine(b->text()));
      }
    }
    answer("end");
  } else if (command == "grab") {
    QWidget* w = window(target);
    const bool saved = w != nullptr && w->grab().save(QString::fromStdString(argument), "PNG");
    answer(saved ? "grabbed " + argument : "grab failed");
  } else if (command == "clipboard") {
    answer("clipboard " + oneLine(QGuiApplication::clipboard()->text()));
  } else if (command == "drop") {
    QWidget* zone = dropTarget(target);
    if (zone == nullptr) return answer("missing");
    answer(std::string("dropped ") + (dropFile(*zone, argument) ? "1" : "0"));
  } else if (command == "quit") {
    QCoreApplication::quit();
  } else {
    answer("unknown");
  }
}

}  // namespace tavrin
