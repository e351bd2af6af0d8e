#pragma once
// Screen lock and lock state over D-Bus (GIO's GDBus, whose signal delivery needs no
// application object; the watch runs its own GLib main context on a thread of its own).
//
// - lock(): logind `org.freedesktop.login1.Session.Lock` on the system bus for this process's
//   session ($XDG_SESSION_ID, else the session of this process id, else logind's "auto"), and
//   when that fails `org.freedesktop.ScreenSaver.Lock` on the session bus.
// - isLocked() and watch(): `org.freedesktop.ScreenSaver` `GetActive` and `ActiveChanged` on the
//   session bus; where that interface is missing, the logind session's `LockedHint` property.

#include "platform/screen_lock.h"

namespace tavrin {

class DBusScreenLocker final : public ScreenLocker {
 public:
  std::string lock() override;
};

class DBusLockState final : public LockStateSource {
 public:
  bool isLocked() override;
  std::unique_ptr<Watch> watch(std::function<void(bool locked)> onChange) override;
};

}  // namespace tavrin
