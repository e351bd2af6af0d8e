#pragma once
// DisplayCatalog: the displays a device may choose to stream. First the two virtual-monitor
// choices (a monitor shaped for the device, and the same with this computer's own screens
// mirroring it), then the physical displays of the shared display list, the main display
// first. It also turns a display UUID a device sends back into the id of an active display.
// Stateless. listFromServer and displayIDOnServer read the display list on the caller's
// connection, so they run on the thread that owns it (the main queue in the application).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displays.h"

namespace tavrin {
class XConnection;
}

namespace tavrin::DisplayCatalog {

struct Item {
  uint32_t id = 0;    // display id; 0 for the two virtual entries
  std::string uuid;   // display UUID, or "virtual" / "virtual-mirror"
  std::string name;   // shown on the device
  double widthPt = 0, heightPt = 0;
  bool builtin = false;
  bool main = false;
  bool operator==(const Item&) const = default;
};

inline constexpr std::string_view kVirtualUuid = "virtual";
inline constexpr std::string_view kVirtualMirrorUuid = "virtual-mirror";
inline constexpr double kVirtualWidthPt = 1092;
inline constexpr double kVirtualHeightPt = 984;
inline constexpr std::string_view kVirtualName = "%@ 用の仮想モニター";
inline constexpr std::string_view kVirtualMirrorName = "%@ 用の仮想モニター（Mac の画面も同じ表示にする）";

// `displays` in the shared list's order; `excluding` leaves out the session's own virtual
// display; `deviceLabel` fills the virtual entries' names.
std::vector<Item> list(const std::vector<DisplayInfo>& displays, std::optional<uint32_t> excluding,
                       std::string_view deviceLabel);
std::vector<Item> listFromServer(const XConnection& conn, std::optional<uint32_t> excluding,
                       std::string_view deviceLabel);

// The id of the display whose UUID is exactly `uuid` (case matters); nullopt for none.
std::optional<uint32_t> displayID(const std::vector<DisplayInfo>& displays, std::string_view uuid);
std::optional<uint32_t> displayIDOnServer(const XConnection& conn, std::string_view uuid);

}  // namespace tavrin::DisplayCatalog
