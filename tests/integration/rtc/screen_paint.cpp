/*
 * Puts known pictures on the root window, each call over an X connection of its own, so no state
 * passes between calls. xcb only queues drawing requests, so every painter ends by asking for the
 * input focus and waiting for the reply. The server handles one connection's requests in order, so
 * that reply arrives only after the drawing before it was processed. Without the wait, a caller
 * could grab the screen too early.
 */
#include "screen_paint.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "hostcore/mono_clock.h"
#include "platform/linux/x_connection.h"

namespace tavrin::test {

// Red, green, blue and white quadrants over the whole root window.
void paintQuadrants() {
  auto conn = XConnection::open();
  ASSERT_TRUE(conn) << "no X server (run under tests/env/with-env.sh --x)";
  xcb_gcontext_t gc = xcb_generate_id(conn->get());
  xcb_create_gc(conn->get(), gc, conn->root(), 0, nullptr);
  const int w = conn->screen()->width_in_pixels, h = conn->screen()->height_in_pixels;
  // The right and lower parts take what the halving leaves over, so odd sizes get no unpainted
  // edge: a width of 1367 splits into 683 and 684.
  const struct {
    int x, y, w, h;
    uint32_t pixel;
  } parts[] = {{0, 0, w / 2, h / 2, 0xff0000},
               {w / 2, 0, w - w / 2, h / 2, 0x00ff00},
               {0, h / 2, w / 2, h - h / 2, 0x0000ff},
               {w / 2, h / 2, w - w / 2, h - h / 2, 0xffffff}};
  for (const auto& p : parts) {
    xcb_change_gc(conn->get(), gc, XCB_GC_FOREGROUND, &p.pixel);
    const xcb_rectangle_t r{int16_t(p.x), int16_t(p.y), uint16_t(p.w), uint16_t(p.h)};
    xcb_poly_fill_rectangle(conn->get(), conn->root(), gc, 1, &r);
  }
  // The pointer out of the way, in the white quadrant's corner.
  xcb_warp_pointer(conn->get(), XCB_NONE, conn->root(), 0, 0, 0, 0, int16_t(w - 2), int16_t(h - 2));
  free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
}

// The whole root window in one colour; returns the MonoClock time the server had painted it.
uint64_t paintAll(uint32_t pixel) {
  auto conn = XConnection::open();
  if (!conn) return 0;
  xcb_gcontext_t gc = xcb_generate_id(conn->get());
  xcb_create_gc(conn->get(), gc, conn->root(), XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t r{0, 0, conn->screen()->width_in_pixels, conn->screen()->height_in_pixels};
  xcb_poly_fill_rectangle(conn->get(), conn->root(), gc, 1, &r);
  free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
  // Read after the round trip; a time taken before it could precede the drawing.
  return MonoClock::nowNs();
}

void paintNoise(uint32_t seed) {
  auto conn = XConnection::open();
  ASSERT_TRUE(conn) << "no X server (run under tests/env/with-env.sh --x)";
  xcb_gcontext_t gc = xcb_generate_id(conn->get());
  xcb_create_gc(conn->get(), gc, conn->root(), 0, nullptr);
  const int w = conn->screen()->width_in_pixels, h = conn->screen()->height_in_pixels;
  constexpr int kRows = 16;  // a strip per request keeps each request small
  // The standard fixes this generator's sequence, so a seed repeats its picture on a screen of the
  // same size.
  std::mt19937 random(seed);
  std::vector<uint32_t> strip(size_t(w) * kRows);
  for (int y = 0; y < h; y += kRows) {
    // The last strip may be shorter: with h = 1080 it starts at y = 1072 and has 8 rows.
    const int rows = std::min(kRows, h - y);
    for (auto& pixel : strip) pixel = random() & 0xffffff;
    // The length counts only the rows sent, at four bytes a pixel: 1920 * 16 * 4 = 122880 for a
    // full strip.
    xcb_put_image(conn->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn->root(), gc, uint16_t(w), uint16_t(rows), 0,
                  int16_t(y), 0, conn->screen()->root_depth, uint32_t(size_t(w) * rows * 4),
                  reinterpret_cast<const uint8_t*>(strip.data()));
  }
  free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
}

}  // namespace tavrin::test
