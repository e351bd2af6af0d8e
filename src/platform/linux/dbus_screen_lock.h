#pragma once
// Screen lock and lock state over D-Bus (GIO's GDBus, whose signal delivery needs no
// application object).
//
// - DBusScreenLocker::lock(): on a thread of the locker's own, logind
//   `org.freedesktop.login1.Session.Lock` on the system bus for this process's session
//   ($XDG_SESSION_ID, else the session of this process id), and when that fails
//   `org.freedesktop.ScreenSaver.Lock` on the session bus. Each call waits at most 3 s there,
//   never on the caller's thread; destroying the locker waits for a request in flight.
// - DBusLockState: one follower, started at construction on a thread of its own (its own GLib
//   main context), is the single source of the lock state. While a screen saver that answers
//   `GetActive` owns `org.freedesktop.ScreenSaver` on the session bus, its `ActiveChanged`
//   decides; otherwise the logind session's `LockedHint`. The choice is made again whenever
//   either service appears on or leaves its bus (the bus's NameOwnerChanged). Every call is
//   asynchronous: a service that does not answer holds up nothing but its own part of the state.
//   It also counts the screen saver's comings on (seen off before, or told by ActiveChanged)
//   for mark()/lockedSince(), and notes once LockedHint has been true: from then on the hint
//   decides lockedSince(). A fresh lockedSince() reads LockedHint and GetActive on the caller's
//   thread, on connections of its own, each call bounded to 0.4 s.

#include <memory>

#include "platform/screen_lock.h"
#include "platform/serial_queue.h"

namespace tavrin {

class DBusLockFollower;

class DBusScreenLocker final : public ScreenLocker {
 public:
  void lock(std::function<void(Result)> done) override;

 private:
  SerialQueue worker_{"dbus.lock"};
};

class DBusLockState final : public LockStateSource {
 public:
  // Starts following the desktop and returns at once; isLocked() is false until the state is
  // known.
  DBusLockState();
  ~DBusLockState() override;

  bool isLocked() override;
  // Watches share the follower: each keeps it alive.
  std::unique_ptr<Watch> watch(std::function<void(bool locked)> onChange) override;
  uint64_t mark() override;
  bool lockedSince(uint64_t mark, bool fresh) override;

 private:
  std::shared_ptr<DBusLockFollower> follower_;
};

}  // namespace tavrin
