#pragma once
// An owned connection to the X server and the small helpers every X backend shares.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tavrin {

// An xcb reply owned by a unique_ptr: `XReply<xcb_randr_get_monitors_reply_t> r(xcb_..._reply(...))`.
template <typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
XReply<T> xreply(T* reply) {
  return XReply<T>(reply, &std::free);
}

class XConnection {
 public:
  // Connects to `display` (nullptr: $DISPLAY). Returns nullptr when no server answers.
  static std::shared_ptr<XConnection> open(const char* display = nullptr);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool hasError() const { return xcb_connection_has_error(conn_) != 0; }

  xcb_atom_t internAtom(const std::string& name, bool onlyIfExists = false) const;
  std::string atomName(xcb_atom_t atom) const;

 private:
  XConnection(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

}  // namespace tavrin
