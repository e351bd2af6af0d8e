#pragma once
// Locking the screen and watching whether it is locked.
// Linux backend: platform/linux/dbus_screen_lock.h (logind and org.freedesktop.ScreenSaver).

#include <functional>
#include <memory>
#include <string>

namespace tavrin {

class ScreenLocker {
 public:
  virtual ~ScreenLocker() = default;
  // Locks the screen now. Returns "" when a lock was asked of the desktop, else what went wrong.
  // Blocks for at most a few seconds; any thread.
  virtual std::string lock() = 0;
};

class LockStateSource {
 public:
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  virtual ~LockStateSource() = default;
  // Whether the screen is locked now (false when nothing can tell). Blocking; any thread.
  virtual bool isLocked() = 0;
  // Calls `onChange(locked)` on a thread of the backend's own for every change, until the Watch
  // is destroyed (which waits for a call in flight).
  virtual std::unique_ptr<Watch> watch(std::function<void(bool locked)> onChange) = 0;
};

}  // namespace tavrin
