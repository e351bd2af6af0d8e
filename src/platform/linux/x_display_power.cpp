#include "platform/linux/x_display_power.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace tavrin {

namespace {

// The X error of a checked request, or nullopt when it succeeded.
std::optional<std::string> requestFailure(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  auto error = xreply(xcb_request_check(c, cookie));
  if (!error) return std::nullopt;
  return "X error " + std::to_string(int(error->error_code));
}

}  // namespace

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

std::optional<std::string> XDisplayPower::sleep() {
  std::string failures;
  if (hasDpms_) {
    const auto failure = dpmsOff();
    if (!failure) return std::nullopt;
    failures = "DPMS: " + *failure + "; ";
  }
  const auto failure = blank();
  if (!failure) return std::nullopt;
  return failures + "screen saver: " + *failure;
}

std::optional<std::string> XDisplayPower::dpmsOff() {
  xcb_connection_t* c = conn_->get();
  // A level can be forced only while DPMS is enabled.
  auto info = xreply(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
  if (info && !info->state) {
    if (auto failure = requestFailure(c, xcb_dpms_enable_checked(c))) return "enable: " + *failure;
  }
  if (auto failure = requestFailure(c, xcb_dpms_force_level_checked(c, XCB_DPMS_DPMS_MODE_OFF)))
    return "force off: " + *failure;
  if (!isAsleep()) return "the level is still On";
  return std::nullopt;
}

std::optional<std::string> XDisplayPower::blank() {
  xcb_connection_t* c = conn_->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
  if (ext == nullptr || !ext->present) return "the server has no MIT-SCREEN-SAVER to confirm it";
  if (auto failure = requestFailure(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_ACTIVE)))
    return "force on: " + *failure;
  auto state = xreply(xcb_screensaver_query_info_reply(
      c, xcb_screensaver_query_info(c, conn_->root()), nullptr));
  if (!state) return "no state from the server";
  if (state->state != XCB_SCREENSAVER_STATE_ON) return "it did not come on";
  return std::nullopt;
}

}  // namespace tavrin
