/*
 * Puts a measurement patch in front of a session desktop, or leaves that desktop as it was when no
 * X surface opens.
 */
#include "session/session_patch.h"

#include "hostcore/log.h"
#include "platform/linux/x_patch_surface.h"

namespace tavrin {

std::optional<std::pair<float, float>> PatchSessionDesktop::showPatch(uint32_t displayID) {
  patch_->show(displayID);
  return patch_->normalizedCenter(displayID);
}

std::shared_ptr<SessionDesktop> withMeasurementPatch(std::shared_ptr<SessionDesktop> next) {
  auto surface = XPatchSurface::open();
  if (!surface) {
    Log::warn("desktop: no X server with XFixes; the measurement patch is off");
    // The caller gets its own desktop back, so patch calls then reach `next` directly.
    return next;
  }
  return std::make_shared<PatchSessionDesktop>(std::make_unique<MeasurementPatch>(surface),
                                               std::move(next));
}

}  // namespace tavrin
