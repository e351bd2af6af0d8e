#pragma once
// Pasteboard on the Qt clipboard (the X CLIPBOARD selection). The clipboard lives on the GUI
// thread: calls from another thread wait for the GUI thread to run them, but never longer than
// `guiWait` (the GUI thread may be waiting for the caller's queue while the application shuts
// down); a step that did not run in time is skipped with a warning (save() then returns
// nothing). Calls on the GUI thread run directly. Create it after the QGuiApplication exists.
//
// A marked text carries text/plain plus the types org.nspasteboard.TransientType and
// org.nspasteboard.ConcealedType (empty) and x-kde-passwordManagerHint = "secret", which tell
// clipboard managers and history tools to leave it alone.

#include <chrono>

#include "platform/pasteboard.h"

namespace tavrin {

class QtPasteboard final : public Pasteboard {
 public:
  static constexpr std::chrono::milliseconds kGuiWait{5000};

  explicit QtPasteboard(std::chrono::milliseconds guiWait = kGuiWait) : guiWait_(guiWait) {}
  Contents save() override;
  void putMarkedText(const std::string& text) override;
  void restore(const Contents& contents) override;

 private:
  std::chrono::milliseconds guiWait_;
};

}  // namespace tavrin
