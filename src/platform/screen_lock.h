#pragma once
// Locking the screen and watching whether it is locked.
// Linux backend: platform/linux/dbus_screen_lock.h (logind and org.freedesktop.ScreenSaver).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrin {

class ScreenLocker {
 public:
  // What a lock request came to: `by` names the service that took it; `failure` says what went
  // wrong when none did.
  struct Result {
    std::string by;
    std::string failure;
    bool asked() const { return failure.empty(); }
  };

  virtual ~ScreenLocker() = default;
  // Asks the desktop to lock the screen now and returns at once; `done` runs exactly once with
  // the result, on a thread of the backend's own. A request that was taken is not yet a locked
  // screen (logind takes it whether or not a lock screen listens): callers confirm the lock
  // through the lock state. Any thread.
  virtual void lock(std::function<void(Result)> done) = 0;
};

class LockStateSource {
 public:
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  virtual ~LockStateSource() = default;
  // Whether the screen is locked, as last learnt from the desktop (false until known). Never
  // waits; any thread.
  virtual bool isLocked() = 0;
  // Calls `onChange(locked)` on a thread of the backend's own whenever isLocked()'s answer
  // changes, until the Watch is destroyed (which waits for a call in flight; `onChange` must not
  // destroy a Watch itself).
  virtual std::unique_ptr<Watch> watch(std::function<void(bool locked)> onChange) = 0;

  // A mark in the lock state's history, taken right before a lock request.
  virtual uint64_t mark() = 0;
  // Whether the screen is locked by what happened after `mark`: where the desktop sets logind's
  // LockedHint (it has been seen true), the hint alone decides; otherwise a screen saver that
  // came on after the mark and is still on. A screen saver already on at the mark proves
  // nothing (some desktops blank without locking). With `fresh` the state is read from the
  // desktop again first (blocks at most about 0.8 s). Any thread.
  virtual bool lockedSince(uint64_t mark, bool fresh) = 0;
};

}  // namespace tavrin
