/*
 * Raises covered windows from a loop on a private X connection, judging by the root's child list
 * rather than by what an event says. Callers and the loop share just the window set and the stop
 * flag, both under the mutex, and an eventfd ends the loop's sleep when either needs a look. Each
 * round drains events, copies the set, checks and raises, drains what the replies brought in, and
 * then sleeps. Joining the thread comes before closing the eventfd, which the loop polls to its
 * end.
 */
#include "platform/linux/x_keep_on_top.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <exception>
#include <vector>

#include "platform/platform_log.h"

namespace tavrin {

namespace {

struct Box {
  int32_t x, y, width, height;
};

// Outer box of a window, in its parent's coordinates. X reports the size without the border, which
// lies on both sides: width 100 with border 2 gives 104. Empty when the window no longer exists.
std::optional<Box> geometry(xcb_connection_t* c, xcb_window_t window) {
  auto g = xreply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!g) return std::nullopt;
  const int32_t border = 2 * g->border_width;
  return Box{g->x, g->y, int32_t(g->width) + border, int32_t(g->height) + border};
}

// Edges are half open, so windows that merely touch do not overlap: with x 0 and width 100 against
// x 100, the test 100 < 100 fails.
bool overlaps(const Box& a, const Box& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
         b.y < a.y + a.height;
}

}  // namespace

bool xWindowOnTop(XConnection& conn, xcb_window_t window, const std::set<xcb_window_t>& kept) {
  xcb_connection_t* c = conn.get();
  auto tree = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
  if (!tree) return true;  // nothing to do about it
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // QueryTree lists children from bottom to top, so whatever can cover the window comes after it.
  // Searching from the end finds a window near the top soonest.
  int at = count - 1;
  while (at >= 0 && children[at] != window) --at;
  if (at < 0 || at == count - 1) return true;
  const auto own = geometry(c, window);
  if (!own) return true;
  for (int i = at + 1; i < count; ++i) {
    if (kept.count(children[i])) continue;
    auto attributes = xreply(xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, children[i]), nullptr));
    // A child destroyed since the tree was read has no attributes any more and counts as not
    // covering.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const auto other = geometry(c, children[i]);
    if (other && overlaps(*own, *other)) return false;
  }
  return true;
}

XKeepOnTop::XKeepOnTop(std::string display)
    : display_(std::move(display)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) return;
  // A thread that cannot start leaves the windows where they are: the shield goes on without
  // raising them again, and the destructor has nothing to wait for.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    PlatformLog::warn(std::string("shield: windows are not kept on top (no thread: ") + e.what() + ")");
  }
}

XKeepOnTop::~XKeepOnTop() {
  if (wakeFd_ < 0) return;
  // The thread never started, so the eventfd is all there is to release.
  if (!thread_.joinable()) {
    close(wakeFd_);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the wake-up, so that the loop finds it once poll() returns.
    stop_ = true;
  }
  wake();
  thread_.join();
  close(wakeFd_);
}

void XKeepOnTop::add(xcb_window_t window) {
  {
    std::lock_guard lock(mutex_);
    windows_.insert(window);
  }
  // A new window may already be covered, and no X event would follow to prompt a check.
  wake();
}

// A check already under way works on its copy of the set and may still raise this window.
void XKeepOnTop::remove(xcb_window_t window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
}

void XKeepOnTop::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) { /* the thread also ends with the server */ }
}

void XKeepOnTop::run() {
  using Clock = std::chrono::steady_clock;
  auto conn = XConnection::open(display_.empty() ? nullptr : display_.c_str());
  if (!conn) return;
  xcb_connection_t* c = conn->get();
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &mask);
  bool check = true;  // a window may have come up before the selection took effect
  Clock::time_point second = Clock::now();
  std::map<xcb_window_t, int> raises;  // this second's
  auto take = [&check](xcb_generic_event_t* event) {
    // The top bit marks events sent by a client; without it the type compares the same for both
    // kinds.
    const uint8_t type = event->response_type & 0x7F;
    if (type == XCB_MAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY || type == XCB_CIRCULATE_NOTIFY)
      check = true;
    std::free(event);
  };
  for (;;) {
    while (auto* event = xcb_poll_for_event(c)) take(event);
    const Clock::time_point now = Clock::now();
    if (now - second >= std::chrono::seconds(1)) {
      second = now;
      raises.clear();
    }
    bool limited = false;
    if (check) {
      std::set<xcb_window_t> kept;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        kept = windows_;
      }
      for (xcb_window_t window : kept) {
        if (xWindowOnTop(*conn, window, kept)) continue;
        // Counted per window: with the limit at 20, the 21st raise within the same second is put
        // off, while other windows still get theirs.
        if (raises[window] >= kRaisesPerSecond) {
          limited = true;
          continue;
        }
        const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        // The raise comes back as a ConfigureNotify and causes one more check, which ends the
        // cycle if the window is then on top.
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
        ++raises[window];
      }
      xcb_flush(c);
      // A postponed raise keeps the check due, which gives the poll below a timeout instead of an
      // endless wait.
      check = limited;
    }
    if (conn->hasError()) return;
    // Events read from the socket together with the stacking reply wake no poll().
    bool queued = false;
    while (auto* event = xcb_poll_for_queued_event(c)) {
      take(event);
      queued = true;
    }
    if (queued) continue;
    // Sleeps until the counters reset: 300 ms into the second this is 700 + 1. The extra
    // millisecond makes up for the cast rounding down, which could wake the loop just too early.
    const int wait = check ? int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     second + std::chrono::seconds(1) - now).count()) + 1
                           : -1;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      // Reading sets the counter back to zero; otherwise poll() would return at once in every
      // round.
      if (read(wakeFd_, &count, sizeof count) < 0) { /* nothing was pending */ }
      std::lock_guard lock(mutex_);
      if (stop_) return;
      check = true;
    }
  }
}

}  // namespace tavrin
