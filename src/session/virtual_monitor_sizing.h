#pragma once
// What a virtual monitor shaped for the session's device looks like: its preset (a foldable
// phone's posture picks a fixed layout; a tablet, phone or Mac gets a point size from its pixel
// size and the scale it asked for), its name and physical size, and the alternative sizes it
// registers as modes. Pure functions of the device's last viewport and the session's device
// kind; any thread (the session queue calls them).
//
// Device sizes are 32-bit and the scale up to 150 %: every computation runs in double precision
// and each side of a result is at most 16384 points (larger results keep their shape).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/virtual_monitor_preset.h"
#include "hostcore/virtual_display_manager.h"
#include "protocol/messages.h"

namespace tavrin::virtual_monitor_sizing {

inline constexpr double kShortSidePt = 600;
inline constexpr double kPixelsPerPoint = 2;
inline constexpr int32_t kLargestSide = 16384;
inline constexpr SizeMm kDefaultSizeMm{151, 136};
inline constexpr std::string_view kNameSuffix = "（Tavrin）";

// pw x ph pixels at `percent`, in points: small screens grow until their short side is 600
// points, larger ones are not reduced; halves round away from zero. nullopt when a side is 0.
std::optional<PointSize> ipadSize(int64_t pw, int64_t ph, int64_t percent);

// `deviceKind` is a KVLHello::DeviceKind number; `topSize` the request's top layout index;
// `scalePercent` the request's scale, already within 100...150.
VirtualMonitorPreset virtualPreset(const KVLViewport& viewport, int deviceKind, uint32_t topSize,
                                   int scalePercent);

struct Identity {
  std::string name;
  SizeMm sizeMm;
};
Identity virtualMonitorIdentity(const KVLViewport& viewport, int deviceKind);

// The sizes to register; nullopt: the monitor's default sizes.
std::optional<std::vector<PointSize>> ipadRegisterSizes(const KVLViewport& viewport, int deviceKind,
                                                        int scalePercent);

}  // namespace tavrin::virtual_monitor_sizing
