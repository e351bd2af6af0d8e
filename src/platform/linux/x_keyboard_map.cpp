/*
 * Turns the server's keymap into the text each key gives plain and with Shift, and reports layout
 * changes from a watch thread. A read compiles the keymap afresh, finds the group in effect and
 * queries two states built for the purpose, not the live one. A watch reduces the layout to a
 * string of rules names and group, and compares it with the previous one after a burst of events.
 * The two use separate connections, so a watch never waits for the lock that serialises reads.
 */
#include "platform/linux/x_keyboard_map.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// xcb/xkb.h names a field "explicit", which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using KeymapPtr = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;
using StatePtr = std::unique_ptr<xkb_state, decltype(&xkb_state_unref)>;

// Needed once on each connection before its other XKB requests. `firstEvent` receives the event
// code the server assigned to XKB, which is not a fixed number.
bool setUpXkb(xcb_connection_t* conn, uint8_t* firstEvent = nullptr) {
  return xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                     firstEvent, nullptr) == 1;
}

// Entry `index` of a comma-separated list, else its first entry.
std::string listEntry(const std::string& list, size_t index) {
  // Starting with one empty entry keeps front() valid for an empty list. From "us,de", index 1
  // gives "de" and index 2 falls back to "us"; an empty entry within range is returned as it is.
  std::vector<std::string> entries(1);
  for (char c : list) {
    if (c == ',') entries.emplace_back();
    else entries.back() += c;
  }
  return index < entries.size() ? entries[index] : entries.front();
}

std::string keyText(xkb_state* state, xkb_keycode_t keycode) {
  char buffer[64];
  const int n = xkb_state_key_get_utf8(state, keycode, buffer, sizeof buffer);
  // The returned length is that of the full text even if the buffer was too small, so 64 or more
  // means a cut text, which is dropped rather than passed on in part.
  if (n <= 0 || size_t(n) >= sizeof buffer) return {};
  return std::string(buffer, size_t(n));
}

// What identifies the layout in use: the rules names and the effective group.
std::string layoutFingerprint(const XConnection& conn, int32_t deviceId) {
  std::string fingerprint;
  // The newline keeps field borders visible: "ab", "c" and "a", "bc" give different strings.
  for (const auto& field : xkbRulesNames(conn)) fingerprint += field + '\n';
  auto state = xreply(xcb_xkb_get_state_reply(
      conn.get(), xcb_xkb_get_state(conn.get(), xcb_xkb_device_spec_t(deviceId)), nullptr));
  // A failed query gives -1, which no real group can be mistaken for.
  fingerprint += "group=" + std::to_string(state ? int(state->group) : -1);
  return fingerprint;
}

// How long watch() waits for its thread to be listening; only a server that does not answer
// takes this long.
constexpr auto kWatchSetUpLimit = std::chrono::seconds(5);

// Fulfils the set-up promise once, at the latest when the thread leaves its set-up.
class SetUpSignal {
 public:
  explicit SetUpSignal(std::promise<void>& promise) : promise_(promise) {}
  // Covers the early returns in run(): a watch that cannot be set up releases its constructor at
  // once instead of after the full limit.
  ~SetUpSignal() { done(); }
  void done() {
    // A promise throws when it is set a second time, and both done() and the destructor get here
    // on the normal path.
    if (!fulfilled_) promise_.set_value();
    fulfilled_ = true;
  }

 private:
  std::promise<void>& promise_;
  bool fulfilled_ = false;
};

// The callback runs on the watch's own thread. It must not destroy the watch, because the
// destructor joins that thread, and destruction elsewhere waits for a running callback to return.
class XWatch final : public KeyboardMap::Watch {
 public:
  // Returns once the thread listens for changes and has read the layout it compares them with,
  // so every change made afterwards is reported.
  XWatch(std::string display, std::function<void()> onChange)
      : wakeFd_(eventfd(0, EFD_CLOEXEC)) {
    auto listening = setUp_.get_future();
    thread_ = std::thread([this, display = std::move(display), onChange = std::move(onChange)] {
      run(display, onChange);
    });
    // The result is ignored: after a timeout the thread carries on with its set-up, and the
    // promise, being a member, is still there for it to fulfil.
    listening.wait_for(kWatchSetUpLimit);
  }
  ~XWatch() override {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) { /* the thread also ends on a closed server */ }
    thread_.join();
    close(wakeFd_);
  }

 private:
  void run(const std::string& display, const std::function<void()>& onChange) {
    SetUpSignal setUp(setUp_);
    auto conn = XConnection::open(display.empty() ? nullptr : display.c_str());
    uint8_t firstEvent = 0;
    if (!conn || !setUpXkb(conn->get(), &firstEvent)) return;
    const int32_t deviceId = xkb_x11_get_core_keyboard_device_id(conn->get());
    if (deviceId < 0) return;

    constexpr uint16_t kEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    constexpr uint16_t kMapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                   XCB_XKB_MAP_PART_MODIFIER_MAP;
    // The affect masks name the details being set, the others give their values. Limiting state
    // events to the group keeps presses of Shift and other modifiers from waking the thread.
    xcb_xkb_select_events_details_t details = {};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
    details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
    xcb_xkb_select_events_aux(conn->get(), xcb_xkb_device_spec_t(deviceId), kEvents, 0, 0,
                              kMapParts, kMapParts, &details);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn->get(), conn->root(), XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t rulesAtom = conn->internAtom("_XKB_RULES_NAMES");
    // Read after both selections, so a change made in between shows up either in this string or as
    // an event.
    std::string last = layoutFingerprint(*conn, deviceId);
    setUp.done();

    bool pending = false;
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
      while (auto* event = xcb_poll_for_event(conn->get())) {
        const uint8_t type = event->response_type & 0x7F;
        // XKB sends all its notifications under one event code, so this matches each kind selected
        // above.
        if (type == firstEvent) pending = true;
        if (type == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == rulesAtom)
          pending = true;
        // Each further event moves the deadline: with events at 0, 40 and 90 ms, the layout is
        // compared at 240 ms.
        if (pending) deadline = std::chrono::steady_clock::now() + XKeyboardMap::kQuietPeriod;
        std::free(event);
      }
      if (conn->hasError()) return;
      int timeout = -1;
      if (pending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline already past must give 0, as a negative timeout would make poll() wait
        // without end.
        timeout = int(std::max<int64_t>(left.count(), 0));
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(conn->get()), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
      if (pending && std::chrono::steady_clock::now() >= deadline) {
        pending = false;
        // Waiting for these replies can pull events into xcb's queue, where poll() does not see
        // them; the loop drains that queue before it polls again.
        std::string now = layoutFingerprint(*conn, deviceId);
        // A group switched away and back within the quiet period gives the same string and no
        // callback.
        if (now != last) {
          last = std::move(now);
          onChange();
        }
      }
    }
  }

  std::promise<void> setUp_;
  int wakeFd_;
  std::thread thread_;
};

}  // namespace

std::vector<std::string> xkbRulesNames(const XConnection& conn) {
  const xcb_atom_t atom = conn.internAtom("_XKB_RULES_NAMES", true);
  std::vector<std::string> fields;
  if (atom == XCB_ATOM_NONE) return fields;
  // The length is counted in 4-byte units, so up to 4096 bytes are read.
  auto reply = xreply(xcb_get_property_reply(
      conn.get(), xcb_get_property(conn.get(), 0, conn.root(), atom, XCB_ATOM_STRING, 0, 1024),
      nullptr));
  if (!reply || reply->format != 8) return fields;
  const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  std::string current;
  for (int i = 0; i < length; ++i) {
    if (data[i] == '\0') {
      // Empty fields are kept because callers go by position: "evdev\0pc105\0us\0\0" yields four
      // fields, the last an empty variant.
      fields.push_back(current);
      current.clear();
    } else {
      current += data[i];
    }
  }
  // The last field may lack its terminating NUL.
  if (!current.empty()) fields.push_back(current);
  return fields;
}

std::shared_ptr<XKeyboardMap> XKeyboardMap::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn || !setUpXkb(conn->get())) return nullptr;
  // The keymap comes from the server, so the context needs no include paths for layout files.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  if (context == nullptr) return nullptr;
  return std::shared_ptr<XKeyboardMap>(
      new XKeyboardMap(display ? display : "", std::move(conn), context));
}

XKeyboardMap::~XKeyboardMap() { xkb_context_unref(context_); }

std::optional<KeyboardDescription> XKeyboardMap::read() {
  std::lock_guard lock(mutex_);
  xcb_connection_t* c = conn_->get();
  const int32_t deviceId = xkb_x11_get_core_keyboard_device_id(c);
  if (deviceId < 0) return std::nullopt;
  KeymapPtr keymap(xkb_x11_keymap_new_from_device(context_, c, deviceId,
                                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
                   &xkb_keymap_unref);
  if (!keymap) return std::nullopt;
  StatePtr deviceState(xkb_x11_state_new_from_device(keymap.get(), c, deviceId), &xkb_state_unref);
  // If the device state cannot be read, the first group is used.
  const xkb_layout_index_t group =
      deviceState ? xkb_state_serialize_layout(deviceState.get(), XKB_STATE_LAYOUT_EFFECTIVE) : 0;

  StatePtr plain(xkb_state_new(keymap.get()), &xkb_state_unref);
  StatePtr shifted(xkb_state_new(keymap.get()), &xkb_state_unref);
  if (!plain || !shifted) return std::nullopt;
  const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
  // In a keymap without a Shift modifier the mask is 0, and the shifted texts equal the plain
  // ones.
  const xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
  // Fresh states leave out keys and locks active on the real keyboard. The group goes in as the
  // locked layout with the other two at 0, so it is the effective one.
  xkb_state_update_mask(plain.get(), 0, 0, 0, 0, 0, group);
  xkb_state_update_mask(shifted.get(), shiftMask, 0, 0, 0, 0, group);

  KeyboardDescription description;
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap.get());
       kc <= xkb_keymap_max_keycode(keymap.get()); ++kc) {
    // Descriptions use evdev codes, 8 below X keycodes: keycode 38 becomes 30. Lower keycodes
    // would wrap around in the unsigned subtraction.
    if (kc < 8) continue;
    KeyboardDescription::Texts texts{keyText(plain.get(), kc), keyText(shifted.get(), kc)};
    if (!texts.normal.empty() || !texts.shift.empty()) description.keys[kc - 8] = std::move(texts);
  }
  if (const char* name = xkb_keymap_layout_get_name(keymap.get(), group))
    description.layoutName = name;
  const auto names = xkbRulesNames(*conn_);
  if (names.size() > 1) description.model = names[1];
  // Layout and variant are lists with one entry per group: "us,ru" in group 1 gives "ru". The
  // model is a single name for all groups.
  if (names.size() > 2) description.layout = listEntry(names[2], group);
  if (names.size() > 3) description.variant = listEntry(names[3], group);
  return description;
}

// The watch gets its own copy of the display name and opens its own connection, so it does not
// depend on this object staying alive.
std::unique_ptr<KeyboardMap::Watch> XKeyboardMap::watch(std::function<void()> onChange) {
  return std::make_unique<XWatch>(display_, std::move(onChange));
}

}  // namespace tavrin
