#include "platform/linux/x_display_power.h"

#include <xcb/dpms.h>

namespace tavrin {

std::shared_ptr<XDisplayPower> XDisplayPower::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  bool hasDpms = false;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn->get(), &xcb_dpms_id);
  if (ext != nullptr && ext->present) {
    auto capable = xreply(
        xcb_dpms_capable_reply(conn->get(), xcb_dpms_capable(conn->get()), nullptr));
    hasDpms = capable && capable->capable;
  }
  return std::shared_ptr<XDisplayPower>(new XDisplayPower(std::move(conn), hasDpms));
}

bool XDisplayPower::isAsleep() {
  if (!hasDpms_) return false;
  auto info = xreply(xcb_dpms_info_reply(conn_->get(), xcb_dpms_info(conn_->get()), nullptr));
  return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

void XDisplayPower::wake() {
  if (hasDpms_) xcb_dpms_force_level(conn_->get(), XCB_DPMS_DPMS_MODE_ON);
  xcb_force_screen_saver(conn_->get(), XCB_SCREEN_SAVER_RESET);
  xcb_flush(conn_->get());
}

}  // namespace tavrin
