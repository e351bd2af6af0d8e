#pragma once
// The record of the keycodes text typing has given a symbol to, kept on the X server's root
// window as _TAVRIN_BORROWED_KEYCODES (type CARDINAL, format 8: the keycodes, never their
// symbols). A keycode goes into it before it first gets a symbol and leaves it once its symbols
// are gone again, so a host that ended without clearing its keys (killed, or cut short by its
// quit watchdog) finds them at its next start and clears them. The property lives exactly as
// long as the server and its keymap.
//
// The record lists what every input backend of this process holds on that display (their
// objects share one table per display name); one host per X server is assumed, as a second
// host's start would take the first one's keys for leftovers.
//
// Each object belongs to one backend and is used from that backend's thread; objects of
// different backends may be used from different threads at once. Every call that writes waits
// until the server has taken the new record.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/x_connection.h"

namespace tavrin {

class XBorrowedKeyRecord {
 public:
  static constexpr const char* kProperty = "_TAVRIN_BORROWED_KEYCODES";

  // `conn` is the owning backend's connection, opened for `display` (nullptr: $DISPLAY).
  XBorrowedKeyRecord(std::shared_ptr<XConnection> conn, const char* display);
  // Takes what this object still holds out of the record.
  ~XBorrowedKeyRecord();
  XBorrowedKeyRecord(const XBorrowedKeyRecord&) = delete;
  XBorrowedKeyRecord& operator=(const XBorrowedKeyRecord&) = delete;

  // What an earlier run left: the keycodes the record lists that no backend of this process
  // holds, within the server's keycode range; nullopt when there is no record. A record of
  // another type or format is not read: it is replaced by what this process holds (deleted
  // when that is nothing), with a warning.
  std::optional<std::set<uint8_t>> leftovers();
  // Writes the record as this process holds it, dropping what leftovers() returned (call once
  // they are cleared); deletes the property when nothing is held.
  void rewrite();

  // Puts keycodes into the record before they get a symbol.
  void hold(const std::set<uint8_t>& keycodes);
  // Takes keycodes out of the record once their symbols are gone (cleared, or replaced by a
  // keymap someone else loaded).
  void release(const std::set<uint8_t>& keycodes);

 private:
  void write(const std::multiset<uint8_t>& held);

  std::shared_ptr<XConnection> conn_;
  std::string display_;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  std::set<uint8_t> mine_;  // what this object put into the record
};

}  // namespace tavrin
