#pragma once
// Keeps windows of this process above the other windows: a thread of its own, with a connection
// of its own, follows the root's SubstructureNotify (every map, restack and circulation of a
// top-level window) and after each batch raises again each kept window that another viewable
// window overlapping it has come above. The kept windows do not count against each other.
// Another client that keeps its own window on top the same way would make the two raise each
// other forever: each window is raised at most kRaisesPerSecond times a second, later checks
// wait for the next second.
//
// Threads: add() and remove() from any one thread.

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/linux/x_connection.h"

namespace tavrin {

class XKeepOnTop {
 public:
  static constexpr int kRaisesPerSecond = 20;

  // `display` empty: $DISPLAY. Without a way to wake its thread nothing is followed.
  explicit XKeepOnTop(std::string display);
  ~XKeepOnTop();

  void add(xcb_window_t window);
  void remove(xcb_window_t window);

 private:
  void run();
  void wake();

  std::string display_;
  int wakeFd_;
  std::mutex mutex_;
  std::set<xcb_window_t> windows_;
  bool stop_ = false;
  std::thread thread_;
};

// Whether no viewable window outside `kept` that overlaps `window` lies above it among the
// root's children (true when `window` is not one of them).
bool xWindowOnTop(XConnection& conn, xcb_window_t window, const std::set<xcb_window_t>& kept = {});

}  // namespace tavrin
