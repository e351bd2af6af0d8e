/*
 * Runs a callback when the X server reports a changed screen, CRTC or output. Each watch has its
 * own thread and connection, and the thread sleeps in poll() on the X socket and on an eventfd
 * that the destructor writes to. The callback runs on that thread. If the setup fails, the watch
 * still exists but stays silent.
 */
#include "platform/linux/x_screen_changes.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "platform/linux/x_connection.h"

namespace tavrin {
namespace {

class XScreenWatch final : public ScreenChanges::Watch {
 public:
  // Without a way to wake it for its end (no eventfd), or a thread to run on, nothing is
  // watched: the destructor must never wait on a thread it cannot end.
  XScreenWatch(const std::string& display, std::function<void()> onChange)
      : wakeFd_(eventfd(0, EFD_CLOEXEC)) {
    if (wakeFd_ < 0) return;
    try {
      thread_ = std::thread([this, display, onChange = std::move(onChange)] { run(display, onChange); });
    } catch (const std::exception&) {
    }
  }
  // Joins the thread, so no callback runs after this returns. For the same reason a watch must not
  // be destroyed from inside its own callback.
  ~XScreenWatch() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      if (write(wakeFd_, &one, sizeof one) < 0) { /* the thread also ends with the server */ }
      thread_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
  }

 private:
  void run(const std::string& display, const std::function<void()>& onChange) {
    auto conn = XConnection::open(display.empty() ? nullptr : display.c_str());
    if (!conn) return;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn->get(), &xcb_randr_id);
    if (randr == nullptr || !randr->present) return;
    xcb_randr_select_input(conn->get(), conn->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    xcb_flush(conn->get());
    // The server assigns an extension's event numbers at run time, so they are offsets from
    // first_event.
    const uint8_t screenChange = randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
    const uint8_t notify = randr->first_event + XCB_RANDR_NOTIFY;
    for (;;) {
      // Drained before each poll(): events that xcb has already read into its queue no longer make
      // the socket readable.
      while (auto* event = xcb_poll_for_event(conn->get())) {
        const uint8_t type = event->response_type & 0x7F;
        std::free(event);
        if (type == screenChange || type == notify) onChange();
      }
      if (conn->hasError()) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(conn->get()), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  int wakeFd_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ScreenChanges::Watch> XScreenChanges::watch(std::function<void()> onChange) {
  return std::make_unique<XScreenWatch>(display_, std::move(onChange));
}

}  // namespace tavrin
