/*
 * Records X events on a background thread while the test thread inspects them. The constructor
 * sets up the connection, keymap and focused window before it starts run(), which turns each event
 * into an ObservedEvent and appends it under mutex_. The accessors copy the records under the same
 * lock, so a caller holds a snapshot that later events do not change. catchUp() sends a numbered
 * marker through the same event stream to learn when run() has reached it. Key and pointer state
 * are instead asked of the server over separate connections.
 */
#include "x_observer.h"

#include <xkbcommon/xkbcommon-x11.h>
// The XKB header has a field named explicit, which is a C++ keyword, so it is renamed while the
// header is read.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include "platform/utf8.h"

namespace tavrin::test {

XObserver::XObserver() : conn_(XConnection::open()) {
  // Without a connection there is no window and no thread; the destructor's joinable() check
  // allows for that.
  if (!conn_) return;
  keymap_ = std::make_unique<XKeymapFollower>(*conn_);
  window_ = createCoveringWindow(*conn_,
                                 XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                     XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                                 false);
  // Mapping comes first because the server refuses the focus to a window that is not viewable.
  xcb_map_window(conn_->get(), window_);
  xcb_set_input_focus(conn_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The reply arrives only after the server has processed the requests before it, so input sent
  // once the constructor returns finds the window ready.
  xreply(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
  // Started last, because run() uses conn_ and keymap_ without checking them.
  thread_ = std::thread([this] { run(); });
}

XObserver::~XObserver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void XObserver::run() {
  readEventsUntil(*conn_, stop_, [this](xcb_generic_event_t* e) {
    // The top bit marks events sent by a client, as the catchUp() marker is. Masking it lets them
    // compare equal to the plain type.
    const uint8_t type = e->response_type & 0x7F;
    ObservedEvent o;
    o.type = type;
    bool keep = true;
    if (const auto* notice = keymap_->coreNotice(e);
        notice && notice->xkbType == XCB_XKB_MAP_NOTIFY && notice->nKeySyms > 0) {
      std::lock_guard lock(mutex_);
      // The current event count places the change in the sequence: a value of 3 puts it between
      // events_[2] and events_[3].
      keymapChanges_.push_back({notice->time, notice->firstKeySym, notice->nKeySyms, events_.size()});
    }
    if (keymap_->follow(e)) {
      keep = false;
    } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      o.detail = k->detail, o.state = k->state, o.rootX = k->root_x, o.rootY = k->root_y, o.time = k->time;
      // Translated here, in stream order, so a later keymap change cannot alter the text of this
      // press.
      if (type == XCB_KEY_PRESS) o.text = keymap_->text(*k);
    } else if (type == XCB_CLIENT_MESSAGE) {
      keep = false;
      std::lock_guard lock(mutex_);
      // Events are handled in order, so by now everything ahead of the marker has been recorded.
      lastMarker_ = reinterpret_cast<xcb_client_message_event_t*>(e)->data.data32[0];
      markerSeen_.notify_all();
    } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      o.detail = b->detail, o.state = b->state, o.rootX = b->root_x, o.rootY = b->root_y;
    } else if (type == XCB_MOTION_NOTIFY) {
      auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
      o.state = m->state, o.rootX = m->root_x, o.rootY = m->root_y;
    } else {
      keep = false;
    }
    if (keep) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(o));
    }
  });
}

std::vector<ObservedEvent> XObserver::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void XObserver::clear() {
  // Both lists are emptied together because the `after` values count into events_. The marker
  // numbers go on rising.
  std::lock_guard lock(mutex_);
  events_.clear();
  keymapChanges_.clear();
}

bool XObserver::catchUp() {
  // The lock is held until wait_for releases it, so run() cannot store the marker and notify
  // before this thread is waiting.
  std::unique_lock lock(mutex_);
  const uint32_t marker = ++markersSent_;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window_;
  message.type = XCB_ATOM_INTEGER;
  message.data.data32[0] = marker;
  // No event mask: delivered to the window's creator, this observer.
  xcb_send_event(conn_->get(), 0, window_, 0, reinterpret_cast<const char*>(&message));
  xcb_flush(conn_->get());
  return markerSeen_.wait_for(lock, std::chrono::seconds(30), [&] { return lastMarker_ >= marker; });
}

std::vector<KeymapChange> XObserver::keymapChanges() {
  std::lock_guard lock(mutex_);
  return keymapChanges_;
}

// Cycles through the pieces and cuts at an exact count of code points, not bytes. For example, 16
// gives the 14 of the first piece and then "ca".
std::string mixedText(size_t characters) {
  const std::vector<std::string> pieces = {
      "Hello, World! ", "caf\xC3\xA9 ", "na\xC3\xAFve ", "\xC3\x85ngstr\xC3\xB6m ",
      "\xE3\x81\x82\xE3\x82\x8A\xE3\x81\x8C\xE3\x81\xA8\xE3\x81\x86 ",  // ありがとう
      "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A ",              // カタカナ
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ", "x=(a+b)*2; ", "\xE2\x82\xAC" "5 ", "~`|{}[]<>?"};
  std::u32string out;
  for (size_t i = 0; out.size() < characters; ++i) {
    for (char32_t cp : Utf8::decode(pieces[i % pieces.size()])) {
      if (out.size() == characters) break;
      out += cp;
    }
  }
  std::string utf8;
  for (char32_t cp : out) utf8 += Utf8::encode(cp);
  return utf8;
}

bool XObserver::waitFor(const std::function<bool(const std::vector<ObservedEvent>&)>& done,
                        std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The predicate gets a copy and runs without the lock, so it may call the observer itself.
    if (done(events())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check covers events that arrived during the final sleep.
  return done(events());
}

std::string XObserver::typedText() {
  std::string text;
  for (const auto& e : events())
    if (e.type == XCB_KEY_PRESS) text += e.text;
  return text;
}

bool XObserver::keyIsDown(uint8_t keycode) {
  auto conn = XConnection::open();
  auto reply = xreply(xcb_query_keymap_reply(conn->get(), xcb_query_keymap(conn->get()), nullptr));
  // The reply holds one bit per keycode: 55 is bit 7 of byte 6. No reply counts as not down.
  return reply && (reply->keys[keycode / 8] >> (keycode % 8)) & 1;
}

std::pair<int, int> XObserver::pointer() {
  auto conn = XConnection::open();
  auto reply = xreply(
      xcb_query_pointer_reply(conn->get(), xcb_query_pointer(conn->get(), conn->root()), nullptr));
  return reply ? std::pair{int(reply->root_x), int(reply->root_y)} : std::pair{-1, -1};
}

}  // namespace tavrin::test
