#pragma once
// VirtualMonitor: the one virtual display the host makes for a session, so that a device shows
// a desktop shaped for its own screen (or this computer's physical screens mirror it). It turns
// a preset into a size, registers a list of modes, creates the display or switches its size,
// makes the physical displays mirror it on request, and removes it again (two seconds later
// when they mirrored it, so that they can settle first).
//
// Owned by the session's desktop seams. Threads: main queue only: every call, every completion
// and the delayed removal (the timer source fires there). Completions are called exactly once,
// with the display id or nullopt: also when a destroy overtakes a switch or a creation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/virtual_monitor_preset.h"
#include "hostcore/virtual_display_manager.h"
#include "platform/clock.h"
#include "platform/virtual_displays.h"

namespace tavrin {

class VirtualMonitor final : public std::enable_shared_from_this<VirtualMonitor> {
 public:
  using Preset = VirtualMonitorPreset;
  using Completion = std::function<void(std::optional<uint32_t> displayID)>;
  static constexpr auto kUnmirroredDestroyDelay = std::chrono::seconds(2);

  // `timers` fires on the main queue and outlives the monitor.
  static std::shared_ptr<VirtualMonitor> create(std::shared_ptr<VirtualDisplayControl> manager,
                                                std::shared_ptr<DisplayMirroring> mirroring,
                                                TimerSource& timers);

  // Creates the display (or switches the one there), then applies mirroring.
  void prepare(const Preset& preset, bool mirror, const std::string& name, SizeMm sizeMM,
               const std::optional<std::vector<PointSize>>& registerSizes, Completion completion);
  // Switches the display to the preset's size; one switch runs, at most one waits.
  void switchTo(const Preset& preset, Completion completion);
  // Undoes mirroring and removes the display (after kUnmirroredDestroyDelay when mirrored).
  void destroy();
  // Undoes mirroring and removes the display now (the host quits: no later moment comes).
  void destroyNow();
  void setMirror(bool on);
  // The preset's size first, then every other known size; `known` gains the preset's size.
  std::vector<PointSize> modes(const Preset& first);

  std::optional<uint32_t> displayID() const { return manager_->displayID(); }
  const std::optional<Preset>& preset() const { return preset_; }
  const std::vector<uint32_t>& mirroredDisplays() const { return mirroredDisplays_; }
  const std::vector<PointSize>& known() const { return known_; }

 private:
  VirtualMonitor(std::shared_ptr<VirtualDisplayControl> manager,
                 std::shared_ptr<DisplayMirroring> mirroring, TimerSource& timers)
      : manager_(std::move(manager)), mirroring_(std::move(mirroring)), timers_(timers) {}
  void ready(bool selected, const Preset& preset, bool mirror, Completion completion);
  void switchDone(bool selected, const Preset& preset, uint32_t displayID, uint64_t generation,
                  Completion completion);
  void dropSwitches();
  void removeDisplay();

  std::shared_ptr<VirtualDisplayControl> manager_;
  std::shared_ptr<DisplayMirroring> mirroring_;
  TimerSource& timers_;
  std::optional<Preset> preset_;
  std::vector<PointSize> known_;
  std::vector<uint32_t> mirroredDisplays_;
  bool switching_ = false;
  struct PendingSwitch {
    Preset preset;
    Completion completion;
  };
  std::optional<PendingSwitch> pendingSwitch_;
  uint64_t destroyGeneration_ = 0;
  uint64_t switchGeneration_ = 0;  // raised by destroy: a switch still running no longer counts
};

}  // namespace tavrin
