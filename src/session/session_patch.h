#pragma once
// The measurement patch as the session drives it: the probe levels, showing it on the captured
// display of a measuring stream and hiding it at the stream's stop and the session's end.

#include <memory>

#include "features/measurement_patch.h"
#include "session/session_features.h"

namespace tavrin {

// Handles the patch calls of the desktop seam and passes every other call on to `next`
// unchanged. Called on the main runner, like every SessionDesktop.
class PatchSessionDesktop final : public SessionDesktop {
 public:
  PatchSessionDesktop(std::unique_ptr<MeasurementPatch> patch, std::shared_ptr<SessionDesktop> next)
      : patch_(std::move(patch)), next_(std::move(next)) {}

  void setProbeLevel(uint32_t level) override { patch_->setLevel(level); }
  void hidePatch() override { patch_->hide(); }
  std::optional<std::pair<float, float>> showPatch(uint32_t displayID) override;
  void setHostAudioMuted(bool muted) override { next_->setHostAudioMuted(muted); }

 private:
  std::unique_ptr<MeasurementPatch> patch_;
  std::shared_ptr<SessionDesktop> next_;
};

// `next` with the measurement patch on the X server of $DISPLAY in front of it; `next` itself
// when no X server answers (logged).
std::shared_ptr<SessionDesktop> withMeasurementPatch(std::shared_ptr<SessionDesktop> next);

}  // namespace tavrin
