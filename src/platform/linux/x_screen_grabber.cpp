/*
 * Copies a rectangle of the X root window into shared memory and collects notices of damage,
 * cursor changes and pointer motion. setArea() has to succeed before grab() can deliver a picture,
 * and each grab overwrites the same segment. Until watch() is called, pollEvents() reads the
 * connection's events itself; afterwards the watcher thread reads them, merges them into pending_
 * and calls back, and pollEvents() just takes what has gathered. eventsMutex_ guards pending_ and
 * the area that the watcher compares damage with.
 */
#include "platform/linux/x_screen_grabber.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>

#include "platform/linux/x_displays.h"

namespace tavrin {

std::unique_ptr<XScreenGrabber> XScreenGrabber::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  std::unique_ptr<XScreenGrabber> grabber(new XScreenGrabber(std::move(conn)));
  // On failure the grabber is destroyed here; the destructor skips handles that still have their
  // initial value.
  if (!grabber->initExtensions()) return nullptr;
  return grabber;
}

XScreenGrabber::XScreenGrabber(std::shared_ptr<XConnection> conn) : conn_(std::move(conn)) {}

XScreenGrabber::~XScreenGrabber() {
  if (watcher_.joinable()) {
    // Set before the message goes out, so the watcher finds it true when it wakes.
    stopping_ = true;
    // Wakes the watcher's wait; with event mask 0 the message goes to the window's creator: us.
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = wakeWindow_;
    xcb_send_event(conn_->get(), 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(conn_->get());
    watcher_.join();  // a broken connection ends the wait as well
  }
  if (!conn_->hasError() && wakeWindow_ != 0) xcb_destroy_window(conn_->get(), wakeWindow_);
  if (!conn_->hasError() && damage_ != 0) xcb_damage_destroy(conn_->get(), damage_);
  releaseSegment();
  xcb_flush(conn_->get());
}

bool XScreenGrabber::initExtensions() {
  xcb_connection_t* c = conn_->get();
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  // These three are required. XInput is not among them, because selectRawMotion() can do without
  // it.
  if (!shm || !shm->present || !damage || !damage->present || !xfixes || !xfixes->present) return false;
  // Event numbers are assigned by the server at run time; absorb() adds the fixed offsets to these
  // bases.
  damageEventBase_ = damage->first_event;
  xfixesEventBase_ = xfixes->first_event;
  // Both extensions must be told which version the client speaks before any other request.
  auto fixesVersion = xreply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  auto damageVersion = xreply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!fixesVersion || !damageVersion) return false;
  damage_ = xcb_generate_id(c);
  xcb_damage_create(c, damage_, conn_->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
  xcb_xfixes_select_cursor_input(c, conn_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  selectRawMotion();
  // A new damage object reports the whole window at once: that is no change, and the first
  // grab shows the screen anyway. Taken back and left unread.
  xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
  // A round trip: once the reply is here, events caused by the requests above have arrived too,
  // and the loop below throws them away.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  return !conn_->hasError();
}

// Raw motion is reported on the root window whichever window the pointer is over; without
// XInput 2.2 pointer motion goes unnoticed (the cursor's shape changes are still seen).
void XScreenGrabber::selectRawMotion() {
  xcb_connection_t* c = conn_->get();
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
  if (!xinput || !xinput->present) return;
  auto version = xreply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2)) return;
  // The request reads the mask words directly behind the head, so both must lie together in
  // memory; the 1 in the head counts the words that follow.
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  xcb_input_xi_select_events(c, conn_->root(), 1, &mask.head);
  // Stored last: a value other than 0 tells absorb() that raw motion was selected.
  xinputOpcode_ = xinput->major_opcode;
}

// Can be called at any stage of the setup, and repeatedly: each handle has a value for "none" (0,
// nullptr, -1) and is set back to it. Size 0 makes the next setArea() allocate again.
void XScreenGrabber::releaseSegment() {
  if (shmSeg_ != 0 && !conn_->hasError()) xcb_shm_detach(conn_->get(), shmSeg_);
  shmSeg_ = 0;
  if (shmAddr_ != nullptr) shmdt(shmAddr_);
  shmAddr_ = nullptr;
  if (shmId_ >= 0) shmctl(shmId_, IPC_RMID, nullptr);
  shmId_ = -1;
  shmSize_ = 0;
}

std::vector<DisplayInfo> XScreenGrabber::displays() { return listXDisplays(*conn_); }

bool XScreenGrabber::setArea(ScreenRect area) {
  if (area.width <= 0 || area.height <= 0) return false;
  {
    // The watcher may be comparing damage with the area at this moment.
    std::lock_guard l(eventsMutex_);
    area_ = area;
  }
  // Four bytes per pixel. 1920 x 1080 needs 8294400 bytes; a later 1280 x 720 needs 3686400 and
  // keeps the larger segment, since the segment grows but is not shrunk.
  const size_t needed = size_t(area.width) * size_t(area.height) * 4;
  if (needed <= shmSize_) return true;
  releaseSegment();
  // Private to this user, and marked for removal once both sides have attached, so nothing is
  // left behind when either process dies.
  shmId_ = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
  if (shmId_ < 0) return false;
  void* addr = shmat(shmId_, nullptr, 0);
  // shmat() reports failure as -1, not as a null pointer.
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(shmId_, IPC_RMID, nullptr);
    shmId_ = -1;
    return false;
  }
  shmAddr_ = static_cast<uint8_t*>(addr);
  shmSize_ = needed;
  shmSeg_ = xcb_generate_id(conn_->get());
  // The check waits for the server's answer. Without that wait the removal below could come before
  // the server has looked the segment up by its id.
  xcb_generic_error_t* error =
      xcb_request_check(conn_->get(), xcb_shm_attach_checked(conn_->get(), shmSeg_, uint32_t(shmId_), 0));
  shmctl(shmId_, IPC_RMID, nullptr);
  shmId_ = -1;
  if (error != nullptr) {
    std::free(error);
    // Cleared first, so that releaseSegment() sends no detach for a segment the server never
    // attached.
    shmSeg_ = 0;
    releaseSegment();
    return false;
  }
  return true;
}

bool XScreenGrabber::absorb(const xcb_generic_event_t* e, ScreenEvents& events) {
  // The top bit only marks events sent by another client's request, so it is masked off.
  const uint8_t type = e->response_type & 0x7f;
  if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
    const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
    std::lock_guard l(eventsMutex_);
    // Intersects the damage box with the area. Damage from x 100 with width 50 against an area
    // from 120 to 320 gives 120 to 150, a hit; with width 20 it gives 120 to 120, which is empty,
    // so boxes that merely touch do not count.
    const int32_t x0 = std::max<int32_t>(d->area.x, area_.x);
    const int32_t y0 = std::max<int32_t>(d->area.y, area_.y);
    const int32_t x1 = std::min<int32_t>(d->area.x + d->area.width, area_.x + area_.width);
    const int32_t y1 = std::min<int32_t>(d->area.y + d->area.height, area_.y + area_.height);
    if (x0 < x1 && y0 < y1) events.damaged = true;
    // True for damage outside the area as well, because that has to be taken back too.
    return true;
  }
  if (type == xfixesEventBase_ + XCB_XFIXES_CURSOR_NOTIFY) {
    events.cursorChanged = true;
  } else if (type == XCB_GE_GENERIC && xinputOpcode_ != 0) {
    // Extensions share this one event type, so the major opcode and the event's own number tell
    // them apart.
    const auto* g = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
    if (g->extension == xinputOpcode_ && g->event_type == XCB_INPUT_RAW_MOTION) events.pointerMoved = true;
  }
  return false;
}

// The bounding-box level reports again only after the damage has been taken. Damage outside
// the area is taken too: left standing, its box could come to cover the area and hide the
// changes there.
void XScreenGrabber::rearmDamage() {
  xcb_damage_subtract(conn_->get(), damage_, XCB_NONE, XCB_NONE);
  xcb_flush(conn_->get());
}

ScreenEvents XScreenGrabber::pollEvents() {
  ScreenEvents events;
  // Once the watcher runs, it is the reader of the event queue. The swap hands over what has
  // gathered and leaves pending_ empty in one step under the lock.
  if (watcher_.joinable()) {
    std::lock_guard l(eventsMutex_);
    std::swap(events, pending_);
    return events;
  }
  bool anyDamage = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
    // absorb() must stand on the left of ||: on the right it would be skipped after the first
    // damage notice and the remaining events would be lost.
    anyDamage = absorb(e, events) || anyDamage;
    std::free(e);
  }
  if (anyDamage) rearmDamage();
  return events;
}

// To be called once at most: assigning to a std::thread that is still running ends the program.
// The wake window is created before the thread, since the destructor relies on it to end the wait.
void XScreenGrabber::watch(std::function<void(const ScreenEvents&)> onNotice) {
  xcb_connection_t* c = conn_->get();
  wakeWindow_ = xcb_generate_id(c);
  xcb_create_window(c, 0, wakeWindow_, conn_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_flush(c);
  watcher_ = std::thread([this, onNotice = std::move(onNotice)] { runWatcher(onNotice); });
}

void XScreenGrabber::runWatcher(const std::function<void(const ScreenEvents&)>& onNotice) {
  pthread_setname_np(pthread_self(), "capture.notice");
  xcb_connection_t* c = conn_->get();
  while (!stopping_) {
    xcb_generic_event_t* first = xcb_wait_for_event(c);
    // The loss goes to the callback and is not merged into pending_; the owner can also ask
    // connectionLost().
    if (first == nullptr) {  // the connection broke
      onNotice(ScreenEvents{.connectionLost = true});
      return;
    }
    // Whatever else has already arrived goes into the same notice.
    ScreenEvents events;
    bool anyDamage = false;
    // Takes what xcb has already queued without reading the socket again, so a steady stream of
    // events cannot hold the notice back.
    for (xcb_generic_event_t* e = first; e != nullptr; e = xcb_poll_for_queued_event(c)) {
      anyDamage = absorb(e, events) || anyDamage;
      std::free(e);
    }
    // The wake message is itself an event, so the flag is tested again before anything is
    // reported.
    if (stopping_) return;
    if (anyDamage) rearmDamage();
    // Happens, for example, when the damage lay outside the area: it was taken back, but there is
    // nothing to tell.
    if (!events.any()) continue;
    {
      std::lock_guard l(eventsMutex_);
      // Merged rather than assigned, because the owner may not have fetched the previous notice
      // yet.
      pending_.damaged |= events.damaged;
      pending_.cursorChanged |= events.cursorChanged;
      pending_.pointerMoved |= events.pointerMoved;
    }
    // Called after the lock is released, so the callback may itself call pollEvents() or
    // setArea(), which take the same mutex.
    onNotice(events);
  }
}

std::optional<std::pair<int32_t, int32_t>> XScreenGrabber::pointer() {
  auto reply = xreply(xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
  // With the pointer on another X screen the coordinates say nothing about this root window.
  if (!reply || !reply->same_screen) return std::nullopt;
  return std::make_pair(int32_t(reply->root_x), int32_t(reply->root_y));
}

std::optional<ScreenCursor> XScreenGrabber::cursor() {
  auto reply = xreply(xcb_xfixes_get_cursor_image_reply(conn_->get(), xcb_xfixes_get_cursor_image(conn_->get()), nullptr));
  if (!reply) return std::nullopt;
  ScreenCursor image;
  // The reply gives the hotspot's position, the image needs its top left corner: pointer x 100
  // with hotspot 4 puts the left edge at 96.
  image.x = int32_t(reply->x) - int32_t(reply->xhot);
  image.y = int32_t(reply->y) - int32_t(reply->yhot);
  image.width = reply->width;
  image.height = reply->height;
  image.serial = reply->cursor_serial;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  if (count < image.width * image.height) return std::nullopt;
  image.argb.assign(pixels, pixels + size_t(image.width) * size_t(image.height));
  return image;
}

std::optional<BgrxView> XScreenGrabber::grab() {
  if (shmSeg_ == 0) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  // The server writes the pixels into the segment before it replies, so they may be read once the
  // reply is here. ~0u asks for all planes.
  auto reply = xreply(xcb_shm_get_image_reply(
      conn_->get(),
      xcb_shm_get_image(conn_->get(), conn_->root(), int16_t(area_.x), int16_t(area_.y), uint16_t(area_.width),
                        uint16_t(area_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
      &error));
  if (error != nullptr) std::free(error);
  // The view counts four bytes per pixel, which a shallower picture such as 16 bits does not have.
  if (!reply || reply->depth < 24) return std::nullopt;
  return BgrxView{shmAddr_, area_.width, area_.height, area_.width * 4};
}

bool XScreenGrabber::connectionLost() { return conn_->hasError(); }

std::vector<ScreenWindow> XScreenGrabber::windows() {
  xcb_connection_t* c = conn_->get();
  const xcb_atom_t pidAtom = conn_->internAtom("_NET_WM_PID", true);
  std::vector<ScreenWindow> out;
  auto describe = [&](xcb_window_t w, int index) {
    ScreenWindow info;
    info.id = w;
    info.stackIndex = index;
    // A window may vanish after the tree was read. Its reply is then empty, and it is still
    // listed, as not viewable.
    auto attrs = xreply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    info.viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    if (pidAtom != XCB_ATOM_NONE) {
      auto prop = xreply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
      if (prop && prop->format == 32 && xcb_get_property_value_length(prop.get()) >= 4)
        info.pid = int32_t(*static_cast<uint32_t*>(xcb_get_property_value(prop.get())));
    }
    out.push_back(info);
  };
  auto tree = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, conn_->root()), nullptr));
  if (!tree) return out;
  const xcb_window_t* top = xcb_query_tree_children(tree.get());
  // The server lists children from bottom to top, so a higher index lies further up. For the inner
  // windows the index counts within their parent, not among the top-level windows.
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    describe(top[i], i);
    // Window managers put a client inside a frame: look one level down as well.
    auto sub = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, top[i]), nullptr));
    if (!sub) continue;
    const xcb_window_t* kids = xcb_query_tree_children(sub.get());
    for (int k = 0; k < xcb_query_tree_children_length(sub.get()); ++k) describe(kids[k], k);
  }
  return out;
}

}  // namespace tavrin
