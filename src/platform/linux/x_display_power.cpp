/*
 * Puts the displays to sleep, wakes them and reports whether they sleep, with DPMS first and the
 * screen saver as the fallback. Sleeping enables DPMS where it was off and leaves a note on the
 * root window; waking, or the start-up check, finds that note, disables DPMS and removes the note.
 * The sleep steps use checked requests and then read the state back, so success means the server
 * confirmed it.
 */
#include "platform/linux/x_display_power.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include "platform/platform_log.h"

namespace tavrin {

namespace {

// The X error of a checked request, or nullopt when it succeeded.
std::optional<std::string> requestFailure(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  // Needs a cookie from a _checked request. The call waits until the server has handled it, so
  // whatever is read next already shows its effect.
  auto error = xreply(xcb_request_check(c, cookie));
  if (!error) return std::nullopt;
  return "X error " + std::to_string(int(error->error_code));
}

}  // namespace

std::shared_ptr<XDisplayPower> XDisplayPower::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  bool hasDpms = false;
  // Extension presence is asked first because xcb shuts the whole connection down when a request
  // is sent for an extension the server lacks.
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
  // With DPMS disabled the power level does not count, and a failed reply is taken as awake.
  return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

void XDisplayPower::wake() {
  // The level is forced while DPMS is still enabled; after the disable at the end the server would
  // refuse it.
  if (hasDpms_) xcb_dpms_force_level(conn_->get(), XCB_DPMS_DPMS_MODE_ON);
  xcb_force_screen_saver(conn_->get(), XCB_SCREEN_SAVER_RESET);
  xcb_flush(conn_->get());
  if (hasDpms_ && dpmsEnabledByHost()) disableDpmsEnabledByHost();
}

void XDisplayPower::restoreSettingLeft() {
  if (hasDpms_ && dpmsEnabledByHost() && !isAsleep()) disableDpmsEnabledByHost();
}

bool XDisplayPower::sleeping() { return isAsleep() || blanked(); }

bool XDisplayPower::dpmsEnabledByHost() {
  xcb_connection_t* c = conn_->get();
  // Looks the atom up without creating it: when no client has ever interned the name, there can be
  // no note.
  const xcb_atom_t note = conn_->internAtom(kDpmsEnabledProperty, true);
  if (note == XCB_NONE) return false;
  auto reply = xreply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, conn_->root(), note, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
  // Only the property's existence counts, not its value: a missing property comes back with type
  // None.
  return reply && reply->type != XCB_NONE;
}

void XDisplayPower::disableDpmsEnabledByHost() {
  xcb_connection_t* c = conn_->get();
  if (auto failure = requestFailure(c, xcb_dpms_disable_checked(c))) {
    PlatformLog::warn("display power: DPMS could not be turned off again (" + *failure + ")");
    // The note stays in place, so a later wake or start tries again.
    return;
  }
  requestFailure(c, xcb_delete_property_checked(c, conn_->root(),
                                                conn_->internAtom(kDpmsEnabledProperty)));
  PlatformLog::info("display power: DPMS off again, as it was before the displays slept");
}

// Returns nullopt as soon as one method worked. When both fail, the reasons are joined, for
// example "DPMS: the level is still On; screen saver: it did not come on".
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
    // Noted before the change, so that no end of this process can leave DPMS on unnoted.
    const uint32_t on = 1;
    // Sent unchecked, yet the server handles one connection's requests in order, so the note is in
    // place before the enable takes effect.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn_->root(),
                        conn_->internAtom(kDpmsEnabledProperty), XCB_ATOM_CARDINAL, 32, 1, &on);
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
  // Without the extension the state could not be read back, so the screen saver is not even
  // forced.
  if (ext == nullptr || !ext->present) return "the server has no MIT-SCREEN-SAVER to confirm it";
  if (auto failure = requestFailure(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_ACTIVE)))
    return "force on: " + *failure;
  if (!blanked()) return "it did not come on";
  return std::nullopt;
}

bool XDisplayPower::blanked() {
  xcb_connection_t* c = conn_->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
  if (ext == nullptr || !ext->present) return false;
  auto state = xreply(xcb_screensaver_query_info_reply(
      c, xcb_screensaver_query_info(c, conn_->root()), nullptr));
  return state && state->state == XCB_SCREENSAVER_STATE_ON;
}

}  // namespace tavrin
