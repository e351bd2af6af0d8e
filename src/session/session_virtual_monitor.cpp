/*
 * Builds the virtual monitor on the X displays, with the display manager and the monitor sharing
 * those displays and the main timers, or returns a plain SessionVirtualMonitor when they cannot be
 * opened.
 */
#include "session/session_virtual_monitor.h"

#include "hostcore/log.h"
#include "platform/linux/x_virtual_displays.h"

namespace tavrin {

std::shared_ptr<SessionVirtualMonitor> makeDesktopVirtualMonitor(TimerSource& mainTimers) {
  auto displays = XVirtualDisplays::open();
  if (!displays) {
    Log::warn("desktop: no X server with RandR 1.5; virtual monitors are off");
    return std::make_shared<SessionVirtualMonitor>();
  }
  auto manager = VirtualDisplayManager::create(displays, mainTimers);
  return std::make_shared<VirtualMonitorSeam>(VirtualMonitor::create(manager, displays, mainTimers));
}

}  // namespace tavrin
