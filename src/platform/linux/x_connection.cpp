/*
 * Opens and closes the X connection and translates between atoms and their names. The opener hands
 * out an object only once the server has answered and the requested screen was found, so the other
 * methods use both pointers unchecked. Each atom lookup waits for a round trip, and a failed one
 * gives XCB_ATOM_NONE or an empty string.
 */
#include "platform/linux/x_connection.h"

namespace tavrin {

std::shared_ptr<XConnection> XConnection::open(const char* display) {
  int screenNumber = 0;
  xcb_connection_t* conn = xcb_connect(display, &screenNumber);
  if (conn == nullptr || xcb_connection_has_error(conn)) {
    // xcb_connect reports a failure through an error object, which has to be disconnected like a
    // working connection.
    if (conn != nullptr) xcb_disconnect(conn);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return nullptr;
  }
  return std::shared_ptr<XConnection>(new XConnection(conn, it.data));
}

XConnection::~XConnection() { xcb_disconnect(conn_); }

xcb_atom_t XConnection::internAtom(const std::string& name, bool onlyIfExists) const {
  auto reply = xreply(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, onlyIfExists, uint16_t(name.size()), name.data()), nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

std::string XConnection::atomName(xcb_atom_t atom) const {
  auto reply = xreply(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     size_t(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace tavrin
