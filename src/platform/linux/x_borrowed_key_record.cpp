#include "platform/linux/x_borrowed_key_record.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform_log.h"

namespace tavrin {
namespace {

// The keycodes the backends of this process hold, per display name: what the record on each
// server lists. Never destroyed, so a backend that ends after static destruction still finds it.
struct Holdings {
  std::mutex mutex;
  std::map<std::string, std::multiset<uint8_t>> byDisplay;
};

Holdings& holdings() {
  static Holdings& shared = *new Holdings;
  return shared;
}

// A record holds at most one byte per keycode; asking for more shows one that is too long.
constexpr uint32_t kRecordReadLongs = 256 / 4 + 1;

}  // namespace

XBorrowedKeyRecord::XBorrowedKeyRecord(std::shared_ptr<XConnection> conn, const char* display)
    : conn_(std::move(conn)) {
  if (display == nullptr) display = std::getenv("DISPLAY");
  display_ = display ? display : "";
  property_ = conn_->internAtom(kProperty);
}

XBorrowedKeyRecord::~XBorrowedKeyRecord() { release(std::set<uint8_t>(mine_)); }

std::optional<std::set<uint8_t>> XBorrowedKeyRecord::leftovers() {
  auto* c = conn_->get();
  auto reply = xreply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, conn_->root(), property_, XCB_GET_PROPERTY_TYPE_ANY, 0, kRecordReadLongs),
      nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  std::lock_guard lock(holdings().mutex);
  const auto& held = holdings().byDisplay[display_];
  if (reply->type != XCB_ATOM_CARDINAL || reply->format != 8 || reply->bytes_after != 0) {
    PlatformLog::warn(std::string("input: ignoring a ") + kProperty +
                      " property that is no list of keycodes");
    write(held);
    return std::nullopt;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  const auto* listed = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  std::set<uint8_t> left;
  for (int i = 0; i < length; ++i) {
    const uint8_t keycode = listed[i];
    if (keycode >= setup->min_keycode && keycode <= setup->max_keycode && !held.count(keycode))
      left.insert(keycode);
  }
  return left;
}

void XBorrowedKeyRecord::rewrite() {
  std::lock_guard lock(holdings().mutex);
  write(holdings().byDisplay[display_]);
}

void XBorrowedKeyRecord::hold(const std::set<uint8_t>& keycodes) {
  std::lock_guard lock(holdings().mutex);
  auto& held = holdings().byDisplay[display_];
  bool added = false;
  for (uint8_t keycode : keycodes) {
    if (!mine_.insert(keycode).second) continue;
    added = true;
    held.insert(keycode);
  }
  if (added) write(held);
}

void XBorrowedKeyRecord::release(const std::set<uint8_t>& keycodes) {
  std::lock_guard lock(holdings().mutex);
  auto& held = holdings().byDisplay[display_];
  bool removed = false;
  for (uint8_t keycode : keycodes) {
    if (mine_.erase(keycode) == 0) continue;
    removed = true;
    held.erase(held.find(keycode));
  }
  if (removed) write(held);
}

// Called with the table locked, and waits for the server: writes of different backends
// (different connections) then reach it in the order the table changed.
void XBorrowedKeyRecord::write(const std::multiset<uint8_t>& held) {
  auto* c = conn_->get();
  const std::set<uint8_t> distinct(held.begin(), held.end());
  const std::vector<uint8_t> keycodes(distinct.begin(), distinct.end());
  const xcb_void_cookie_t cookie =
      keycodes.empty()
          ? xcb_delete_property_checked(c, conn_->root(), property_)
          : xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, conn_->root(), property_,
                                        XCB_ATOM_CARDINAL, 8, uint32_t(keycodes.size()), keycodes.data());
  if (auto error = xreply(xcb_request_check(c, cookie)))
    PlatformLog::warn(std::string("input: the record of borrowed keys could not be written (X error ") +
                      std::to_string(error->error_code) + ")");
}

}  // namespace tavrin
