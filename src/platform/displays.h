#pragma once
// The displays of this computer as the host sees them: one entry per RandR monitor. A display
// id is the monitor's name atom (non-zero, stable while the X server runs); the id 0 always
// means the main display (the primary monitor, else the first). Points are pixels on X11.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct DisplayInfo {
  uint32_t id = 0;          // monitor name atom
  std::string name;         // monitor name, e.g. "DP-1" or "screen"
  int32_t x = 0, y = 0;     // origin in root-window pixels (global display space)
  uint32_t width = 0, height = 0;
  uint32_t widthMm = 0, heightMm = 0;
  bool primary = false;     // the main display
  bool builtin = false;     // an internal panel (eDP/LVDS/DSI output)
  std::string uuid;         // stable name-based UUID from output name and EDID, upper case

  bool operator==(const DisplayInfo&) const = default;
};

// The main display of a list: the primary one, else the first; nullopt for an empty list.
std::optional<DisplayInfo> mainDisplay(const std::vector<DisplayInfo>& displays);

// The display with `id` (0 = main display); nullopt when it is not in the list.
std::optional<DisplayInfo> findDisplay(const std::vector<DisplayInfo>& displays, uint32_t id);

// A name-based (version 5) UUID, upper case, from the output name and its EDID bytes.
std::string displayUuid(const std::string& outputName, const std::string& edid);

}  // namespace tavrin
