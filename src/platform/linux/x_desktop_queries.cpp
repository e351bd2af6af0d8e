/*
 * Answers the display, pointer and cursor queries over a single X connection. Each query holds the
 * mutex through its round trips, so callers on different threads take turns, and the same lock
 * guards the flag that remembers the XFixes handshake. A failed pointer or cursor request gives
 * nullopt.
 */
#include "platform/linux/x_desktop_queries.h"

#include <xcb/xfixes.h>

#include "platform/linux/x_displays.h"

namespace tavrin {

std::shared_ptr<XDesktopQueries> XDesktopQueries::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  return std::shared_ptr<XDesktopQueries>(new XDesktopQueries(std::move(conn)));
}

std::vector<DisplayInfo> XDesktopQueries::displays() {
  std::lock_guard lock(mutex_);
  return listXDisplays(*conn_);
}

std::optional<std::pair<double, double>> XDesktopQueries::pointer() {
  std::lock_guard lock(mutex_);
  auto reply = xreply(xcb_query_pointer_reply(
      conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
  if (!reply) return std::nullopt;
  return std::make_pair(double(reply->root_x), double(reply->root_y));
}

std::optional<CursorImage> XDesktopQueries::cursor() {
  std::lock_guard lock(mutex_);
  xcb_connection_t* c = conn_->get();
  if (!xfixesReady_) {
    // XFixes needs the client to announce its version before the cursor requests.
    auto version = xreply(xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    // The flag stays false here, so the next call tries the handshake again.
    if (!version) return std::nullopt;
    xfixesReady_ = true;
  }
  auto reply = xreply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
  CursorImage image;
  image.width = reply->width;
  image.height = reply->height;
  image.hotX = reply->xhot;
  image.hotY = reply->yhot;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  // The copy below reads width times height pixels, so the reply must hold that many: a 24 x 24
  // cursor needs 576, and a shorter one would be read past its end.
  if (count < int(image.width * image.height)) return std::nullopt;
  image.argb.assign(pixels, pixels + size_t(image.width) * image.height);
  return image;
}

}  // namespace tavrin
