/*
 * Builds the list offered to a device and resolves a chosen UUID, working purely on a vector of
 * displays. The variants that take a connection read that vector with listXDisplays() and hand it
 * to the same code.
 */
#include "features/display_catalog.h"

#include <algorithm>

#include "platform/linux/x_displays.h"

namespace tavrin::DisplayCatalog {
namespace {

std::string fill(std::string_view format, std::string_view value) {
  std::string out(format);
  // Only the first "%@" is replaced, so one inside the device label stays as it is.
  if (auto at = out.find("%@"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

std::vector<Item> list(const std::vector<DisplayInfo>& displays, std::optional<uint32_t> excluding,
                       std::string_view deviceLabel) {
  std::vector<Item> items;
  items.push_back({0, std::string(kVirtualUuid), fill(kVirtualName, deviceLabel), kVirtualWidthPt,
                   kVirtualHeightPt, false, false});
  items.push_back({0, std::string(kVirtualMirrorUuid), fill(kVirtualMirrorName, deviceLabel),
                   kVirtualWidthPt, kVirtualHeightPt, false, false});
  const auto mainOne = mainDisplay(displays);
  const uint32_t mainId = mainOne ? mainOne->id : 0;  // ids of listed displays are never 0
  std::vector<Item> physical;
  for (const auto& d : displays) {
    // Id 0 marks the virtual entries, and a display without a UUID could not be found again by
    // displayID().
    if (d.id == 0 || d.uuid.empty()) continue;
    if (excluding && d.id == *excluding) continue;
    physical.push_back({d.id, d.uuid, d.name, double(d.width), double(d.height), d.builtin,
                        d.id == mainId});
  }
  // Stable, so the other displays keep their order: A, B (main), C becomes B, A, C.
  std::stable_partition(physical.begin(), physical.end(), [](const Item& i) { return i.main; });
  items.insert(items.end(), physical.begin(), physical.end());
  return items;
}

std::vector<Item> listFromServer(const XConnection& conn, std::optional<uint32_t> excluding,
                       std::string_view deviceLabel) {
  return list(listXDisplays(conn), excluding, deviceLabel);
}

// An empty `uuid` gives nullopt, because displays without a UUID are passed over.
std::optional<uint32_t> displayID(const std::vector<DisplayInfo>& displays, std::string_view uuid) {
  for (const auto& d : displays)
    if (!d.uuid.empty() && d.uuid == uuid) return d.id;
  return std::nullopt;
}

std::optional<uint32_t> displayIDOnServer(const XConnection& conn, std::string_view uuid) {
  return displayID(listXDisplays(conn), uuid);
}

}  // namespace tavrin::DisplayCatalog
