#pragma once
// Lists the X server's displays (RandR monitors). The one helper that capture, input, the
// display list and virtual displays all use, so every part of the host agrees on ids, bounds
// and which display is the main one. Callable from any thread that owns `conn`.

#include <vector>

#include "platform/displays.h"
#include "platform/linux/x_connection.h"

namespace tavrin {

// The monitors in the server's order. Without RandR 1.5 monitors, the whole screen is one
// display named "screen".
std::vector<DisplayInfo> listXDisplays(const XConnection& conn);

}  // namespace tavrin
