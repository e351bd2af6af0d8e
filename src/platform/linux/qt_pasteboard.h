#pragma once
// Pasteboard on the Qt clipboard (the X CLIPBOARD selection). The clipboard lives on the GUI
// thread: calls from another thread wait there for the GUI thread to run them (so the GUI
// thread must not be waiting for the caller); calls on the GUI thread run directly. Create it
// after the QGuiApplication exists.
//
// A marked text carries text/plain plus the types org.nspasteboard.TransientType and
// org.nspasteboard.ConcealedType (empty) and x-kde-passwordManagerHint = "secret", which tell
// clipboard managers and history tools to leave it alone.

#include "platform/pasteboard.h"

namespace tavrin {

class QtPasteboard final : public Pasteboard {
 public:
  Contents save() override;
  void putMarkedText(const std::string& text) override;
  void restore(const Contents& contents) override;
};

}  // namespace tavrin
