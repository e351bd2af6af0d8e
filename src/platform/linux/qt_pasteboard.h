#pragma once
// Pasteboard on the Qt clipboard (the X CLIPBOARD selection). The clipboard lives on the GUI
// thread: calls from another thread wait for the GUI thread to run them, but never longer than
// `guiWait` (the GUI thread may be waiting for the caller's queue while the application shuts
// down); a step that did not run in time is skipped with a warning (a read then returns
// nothing). Calls on the GUI thread run directly. Create it after the QGuiApplication exists;
// it is the process's one writer of the clipboard's contents for the paste path and clipboard
// sync.
//
// A marked text carries text/plain plus the types org.nspasteboard.TransientType and
// org.nspasteboard.ConcealedType (empty) and x-kde-passwordManagerHint = "secret", which tell
// clipboard managers and history tools to leave it alone.
//
// X has no change count: the count here is that of Qt's change notifications for the
// CLIPBOARD selection (XFixes selection notify), plus one for each write of ours, whose own
// notification (sent at once by Qt or later by the server) is recognised and not counted: it
// arrives while the clipboard still holds exactly what we wrote. What we write stays offered
// by this process until another application takes the selection, so it does not depend on a
// clipboard manager being present.

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <atomic>

#include <chrono>

#include "platform/pasteboard.h"

class QMimeData;

namespace tavrin {

class QtPasteboard final : public Pasteboard {
 public:
  static constexpr std::chrono::milliseconds kGuiWait{5000};

  explicit QtPasteboard(std::chrono::milliseconds guiWait = kGuiWait);
  ~QtPasteboard() override;
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  Contents save() override;
  void putMarkedText(const std::string& text) override;
  void restore(const Contents& contents) override;

  uint64_t changeCount() override;
  std::vector<std::string> types() override;
  std::optional<std::string> data(const std::string& type) override;
  std::optional<std::string> text() override;
  void putText(const std::string& text) override;
  void putPng(const std::string& png) override;

 private:
  // GUI thread: replaces the contents (nullptr empties the clipboard) and counts the write.
  void write(QMimeData* data);
  void noticeChange();

  std::atomic<uint64_t> changes_{0};
  QPointer<QMimeData> written_;  // GUI thread: what our last write put on the clipboard
  bool writing_ = false;         // GUI thread: inside write()
  QMetaObject::Connection connection_;
  std::chrono::milliseconds guiWait_;
};

}  // namespace tavrin
