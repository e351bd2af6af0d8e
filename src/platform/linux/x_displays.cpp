/*
 * Builds the display list from the RandR monitors, adding to each an identity taken from its first
 * output: the connector name and the EDID, which together form the uuid. When monitors cannot be
 * queried or none are reported, one entry for the whole screen stands in, so the list is never
 * empty. Every call asks the server afresh, with several round trips per monitor.
 */
#include "platform/linux/x_displays.h"

#include <xcb/randr.h>

namespace tavrin {
namespace {

// Reads up to 256 four-byte units, which is 1024 bytes. The string is built from the reported
// length because EDID data is binary and can contain zero bytes. A missing property or a failed
// request gives an empty string.
std::string outputEdid(const XConnection& conn, xcb_randr_output_t output) {
  const xcb_atom_t edidAtom = conn.internAtom("EDID", true);
  if (edidAtom == XCB_ATOM_NONE) return {};
  auto reply = xreply(xcb_randr_get_output_property_reply(
      conn.get(),
      xcb_randr_get_output_property(conn.get(), output, edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0),
      nullptr));
  if (!reply || reply->format != 8) return {};
  return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get())),
                     size_t(xcb_randr_get_output_property_data_length(reply.get())));
}

std::string outputName(const XConnection& conn, xcb_randr_output_t output) {
  auto reply = xreply(xcb_randr_get_output_info_reply(
      conn.get(), xcb_randr_get_output_info(conn.get(), output, XCB_CURRENT_TIME), nullptr));
  if (!reply) return {};
  return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get())),
                     size_t(xcb_randr_get_output_info_name_length(reply.get())));
}

// A match at position 0 is a prefix test: "eDP-1" counts as built in, while "DP-1" does not.
bool isBuiltinOutput(const std::string& name) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

DisplayInfo wholeScreen(const XConnection& conn) {
  DisplayInfo d;
  // An interned atom serves as the id, as it does for real monitors, whose ids are their name
  // atoms.
  d.id = conn.internAtom("screen");
  d.name = "screen";
  d.width = conn.screen()->width_in_pixels;
  d.height = conn.screen()->height_in_pixels;
  d.widthMm = conn.screen()->width_in_millimeters;
  d.heightMm = conn.screen()->height_in_millimeters;
  d.primary = true;
  d.uuid = displayUuid("screen", {});
  return d;
}

}  // namespace

std::vector<DisplayInfo> listXDisplays(const XConnection& conn) {
  std::vector<DisplayInfo> displays;
  auto version = xreply(xcb_randr_query_version_reply(
      conn.get(), xcb_randr_query_version(conn.get(), 1, 5), nullptr));
  // Monitors arrived with RandR 1.5, so 1.4 takes the fallback while 1.5 and 2.0 go on.
  if (!version || (version->major_version == 1 && version->minor_version < 5)) {
    displays.push_back(wholeScreen(conn));
    return displays;
  }
  // The last argument limits the reply to active monitors.
  auto monitors = xreply(xcb_randr_get_monitors_reply(
      conn.get(), xcb_randr_get_monitors(conn.get(), conn.root(), 1), nullptr));
  if (!monitors) {
    displays.push_back(wholeScreen(conn));
    return displays;
  }
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    DisplayInfo d;
    d.id = m->name;
    d.name = conn.atomName(m->name);
    d.x = m->x;
    d.y = m->y;
    d.width = m->width;
    d.height = m->height;
    d.widthMm = m->width_in_millimeters;
    d.heightMm = m->height_in_millimeters;
    d.primary = m->primary != 0;
    std::string identity = d.name;
    std::string edid;
    if (xcb_randr_monitor_info_outputs_length(m) > 0) {
      // A monitor spanning several outputs is identified by the first one alone; one without
      // outputs keeps its monitor name and an empty EDID.
      const xcb_randr_output_t output = xcb_randr_monitor_info_outputs(m)[0];
      identity = outputName(conn, output);
      edid = outputEdid(conn, output);
      d.builtin = isBuiltinOutput(identity);
    }
    d.uuid = displayUuid(identity, edid);
    displays.push_back(std::move(d));
  }
  if (displays.empty()) displays.push_back(wholeScreen(conn));
  return displays;
}

}  // namespace tavrin
