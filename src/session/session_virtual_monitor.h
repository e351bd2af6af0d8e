#pragma once
// The session's virtual monitor on this computer's desktop: the VirtualMonitor feature behind
// the session's seam, with its display made on the X server through RandR.
//
// Threads: main runner only (the seam's contract); `mainTimers` fires there.

#include <memory>

#include "features/virtual_monitor.h"
#include "platform/clock.h"
#include "session/session_features.h"

namespace tavrin {

class VirtualMonitorSeam final : public SessionVirtualMonitor {
 public:
  explicit VirtualMonitorSeam(std::shared_ptr<VirtualMonitor> monitor) : monitor_(std::move(monitor)) {}
  void prepare(const Shape& shape, Done done) override {
    monitor_->prepare(shape.preset, shape.mirror, shape.name, shape.sizeMm, shape.registerSizes,
                      std::move(done));
  }
  void switchTo(const VirtualMonitorPreset& preset, Done done) override {
    monitor_->switchTo(preset, std::move(done));
  }
  std::optional<uint32_t> displayID() const override { return monitor_->displayID(); }
  void destroy() override { monitor_->destroy(); }
  void destroyNow() override { monitor_->destroyNow(); }

 private:
  std::shared_ptr<VirtualMonitor> monitor_;
};

// The virtual monitor on the X server of $DISPLAY (removing a display an earlier run left
// there); the do-nothing monitor without an X server with RandR 1.5.
std::shared_ptr<SessionVirtualMonitor> makeDesktopVirtualMonitor(TimerSource& mainTimers);

}  // namespace tavrin
