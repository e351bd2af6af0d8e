/*
 * Puts one square, borderless window on the X server and fills it with a single grey. The first
 * place() creates the window, and later calls move, resize and raise that same one; paint() swaps
 * its background, and hide() unmaps it but keeps it for the next place(). Once the window exists,
 * these three wait for the server to handle their requests before they return. The keeper that
 * holds the square on top lives from place() to hide().
 */
#include "platform/linux/x_patch_surface.h"

#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include "platform/linux/x_displays.h"

namespace tavrin {
namespace {

// The screen carries just the id of its root visual, while the colour masks sit in the visual
// lists of the depths, so the lists are searched for that id. On nullptr pixelOf() falls back to
// black or white.
const xcb_visualtype_t* rootVisual(const xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == screen->root_visual) return visuals.data;
  }
  return nullptr;
}

// `grey` (0...255) scaled into the bits of one colour mask.
uint32_t component(uint32_t mask, uint8_t grey) {
  // Without a set bit the search for the lowest one below would never end properly.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  // `max` is the channel's largest value and + 127 rounds to the nearest step. Mask 0xF800 gives
  // shift 11 and max 31; grey 128 becomes (128 * 31 + 127) / 255 = 16, placed as 0x8000.
  const uint32_t max = mask >> shift;
  return (uint32_t((uint64_t(grey) * max + 127) / 255) << shift) & mask;
}

}  // namespace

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
  // The keeper stops first, so it no longer handles the window when that is destroyed.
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
    // Four bytes are one 32-bit value; with anything else desktop 0 stays in force.
    if (reply && xcb_get_property_value_length(reply.get()) == 4)
      desktop = *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  }
  if (desktop > 1024) return std::nullopt;
  // The property holds four values per desktop (x, y, width, height) and the offset counts 32-bit
  // units: desktop 2 starts at unit 8.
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
  // In a TrueColor visual the masks describe the pixel value directly. Elsewhere a pixel may be a
  // colormap index, so the grey is reduced to black or white at 128.
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
    return grey >= 128 ? conn_->screen()->white_pixel : conn_->screen()->black_pixel;
  return component(visual->red_mask, grey) | component(visual->green_mask, grey) |
         component(visual->blue_mask, grey);
}

void XPatchSurface::create(int32_t x, int32_t y, int32_t side) {
  xcb_connection_t* c = conn_->get();
  window_ = xcb_generate_id(c);
  // The values must stand in the order of their mask bits: background pixel, then
  // override-redirect.
  const uint32_t values[] = {conn_->screen()->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), int16_t(x), int16_t(y),
                    uint16_t(side), uint16_t(side), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  // An empty input shape: pointer events go to whatever lies below.
  const xcb_xfixes_region_t empty = xcb_generate_id(c);
  xcb_xfixes_create_region(c, empty, 0, nullptr);
  xcb_xfixes_set_window_shape_region(c, window_, XCB_SHAPE_SK_INPUT, 0, 0, empty);
  // The window keeps its own copy of the shape, so the region can go at once.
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
  // After sync() the server has created the window, so its id is valid for the keeper even on
  // another connection.
  if (!keeper_) {
    keeper_ = std::make_unique<XKeepOnTop>(display_);
    keeper_->add(window_);
  }
}

void XPatchSurface::paint(uint8_t grey) {
  if (window_ == 0) return;
  xcb_connection_t* c = conn_->get();
  const uint32_t pixel = pixelOf(grey);
  xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXEL, &pixel);
  // A new background does not repaint what is already shown; the clear does. Width and height 0
  // mean up to the window's edges.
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
  // The server handles one client's requests in order, so the reply to this cheap query proves
  // that the earlier ones are done. Its content is not used.
  auto reply = xreply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace tavrin
