#pragma once
// Notice that the screen configuration changed (a display added, removed, moved or re-moded).
// Linux backend: platform/linux/x_screen_changes.h (RandR notifications).

#include <functional>
#include <memory>

namespace tavrin {

class ScreenChanges {
 public:
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  virtual ~ScreenChanges() = default;
  // Calls `onChange` for every change notification, on a thread of the backend's own, until
  // the Watch is destroyed (which waits for a call in flight). A burst of notifications is
  // not coalesced here.
  virtual std::unique_ptr<Watch> watch(std::function<void()> onChange) = 0;
};

}  // namespace tavrin
