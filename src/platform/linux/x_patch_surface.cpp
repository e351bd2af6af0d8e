#include "platform/linux/x_patch_surface.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/linux/x_displays.h"

namespace tavrin {
namespace {

const xcb_visualtype_t* rootVisual(const xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == screen->root_visual) return visuals.data;
  }
  return nullptr;
}

// `grey` (0...255) scaled into the bits of one colour mask.
uint32_t component(uint32_t mask, uint8_t grey) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const uint32_t max = mask >> shift;
  return (uint32_t((uint64_t(grey) * max + 127) / 255) << shift) & mask;
}

// Whether `window` is the topmost child of the root.
bool onTop(XConnection& conn, xcb_window_t window) {
  xcb_connection_t* c = conn.get();
  auto tree = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
  if (!tree) return true;  // nothing to do about it
  const int count = xcb_query_tree_children_length(tree.get());
  return count == 0 || xcb_query_tree_children(tree.get())[count - 1] == window;
}

}  // namespace

// Keeps the square above the other windows: the root's SubstructureNotify reports every map,
// restack and circulation of a top-level window; after each batch the square is raised again
// when it is no longer the topmost one. Another client that keeps its own window on top the
// same way would make the two raise each other forever: the square is raised at most
// kRaisesPerSecond times a second, later checks wait for the next second.
class XPatchSurface::Keeper {
 public:
  static constexpr int kRaisesPerSecond = 20;

  // Without a way to wake it the thread could never be told to end: then nothing follows.
  Keeper(const std::string& display, xcb_window_t window) : wakeFd_(eventfd(0, EFD_CLOEXEC)) {
    if (wakeFd_ < 0) return;
    thread_ = std::thread([this, display, window] { run(display, window); });
  }
  ~Keeper() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) { /* the thread also ends with the server */ }
    thread_.join();
    close(wakeFd_);
  }

 private:
  void run(const std::string& display, xcb_window_t window) {
    using Clock = std::chrono::steady_clock;
    auto conn = XConnection::open(display.empty() ? nullptr : display.c_str());
    if (!conn) return;
    xcb_connection_t* c = conn->get();
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &mask);
    bool check = true;  // a window may have come up before the selection took effect
    Clock::time_point second = Clock::now();
    int raises = 0;
    auto take = [&check](xcb_generic_event_t* event) {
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
        raises = 0;
      }
      if (check && raises < kRaisesPerSecond) {
        if (!onTop(*conn, window)) {
          const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
          xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
          xcb_flush(c);
          ++raises;
        }
        check = false;
      }
      if (conn->hasError()) return;
      // Events read from the socket together with the stacking reply wake no poll().
      bool queued = false;
      while (auto* event = xcb_poll_for_queued_event(c)) {
        take(event);
        queued = true;
      }
      if (queued) continue;
      const int wait = check ? int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       second + std::chrono::seconds(1) - now).count()) + 1
                             : -1;
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  int wakeFd_;
  std::thread thread_;
};

XPatchSurface::XPatchSurface(std::shared_ptr<XConnection> conn, std::string display)
    : conn_(std::move(conn)), display_(std::move(display)) {}

std::shared_ptr<XPatchSurface> XPatchSurface::open(const char* display) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  // XFixes answers only clients that announced their version first.
  auto version = xreply(xcb_xfixes_query_version_reply(
      conn->get(), xcb_xfixes_query_version(conn->get(), 5, 0), nullptr));
  if (!version) return nullptr;
  return std::shared_ptr<XPatchSurface>(new XPatchSurface(std::move(conn), display ? display : ""));
}

XPatchSurface::~XPatchSurface() {
  keeper_.reset();
  if (window_ != 0) {
    xcb_destroy_window(conn_->get(), window_);
    xcb_flush(conn_->get());
  }
}

std::vector<DisplayInfo> XPatchSurface::displays() { return listXDisplays(*conn_); }

std::optional<RootRect> XPatchSurface::workArea() {
  xcb_connection_t* c = conn_->get();
  const xcb_atom_t workArea = conn_->internAtom("_NET_WORKAREA", true);
  if (workArea == XCB_ATOM_NONE) return std::nullopt;
  uint32_t desktop = 0;
  if (const xcb_atom_t current = conn_->internAtom("_NET_CURRENT_DESKTOP", true)) {
    auto reply = xreply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, conn_->root(), current, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (reply && xcb_get_property_value_length(reply.get()) == 4)
      desktop = *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  }
  if (desktop > 1024) return std::nullopt;
  auto reply = xreply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, conn_->root(), workArea, XCB_ATOM_CARDINAL, desktop * 4, 4), nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16)
    return std::nullopt;
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  if (v[2] == 0 || v[3] == 0) return std::nullopt;
  return RootRect{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
}

uint32_t XPatchSurface::pixelOf(uint8_t grey) const {
  const xcb_visualtype_t* visual = rootVisual(conn_->screen());
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
    return grey >= 128 ? conn_->screen()->white_pixel : conn_->screen()->black_pixel;
  return component(visual->red_mask, grey) | component(visual->green_mask, grey) |
         component(visual->blue_mask, grey);
}

void XPatchSurface::create(int32_t x, int32_t y, int32_t side) {
  xcb_connection_t* c = conn_->get();
  window_ = xcb_generate_id(c);
  const uint32_t values[] = {conn_->screen()->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), int16_t(x), int16_t(y),
                    uint16_t(side), uint16_t(side), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  // An empty input shape: pointer events go to whatever lies below.
  const xcb_xfixes_region_t empty = xcb_generate_id(c);
  xcb_xfixes_create_region(c, empty, 0, nullptr);
  xcb_xfixes_set_window_shape_region(c, window_, XCB_SHAPE_SK_INPUT, 0, 0, empty);
  xcb_xfixes_destroy_region(c, empty);
  static constexpr char kName[] = "Tavrin measurement patch";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof kName - 1, kName);
}

void XPatchSurface::place(int32_t x, int32_t y, int32_t side) {
  if (window_ == 0) create(x, y, side);
  xcb_connection_t* c = conn_->get();
  const uint32_t geometry[] = {uint32_t(x), uint32_t(y), uint32_t(side), uint32_t(side), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                       geometry);
  xcb_map_window(c, window_);
  sync();
  if (!keeper_) keeper_ = std::make_unique<Keeper>(display_, window_);
}

void XPatchSurface::paint(uint8_t grey) {
  if (window_ == 0) return;
  xcb_connection_t* c = conn_->get();
  const uint32_t pixel = pixelOf(grey);
  xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
  sync();
}

void XPatchSurface::hide() {
  if (window_ == 0) return;
  keeper_.reset();
  xcb_unmap_window(conn_->get(), window_);
  sync();
}

void XPatchSurface::sync() {
  xcb_connection_t* c = conn_->get();
  auto reply = xreply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace tavrin
