// The measurement patch on a real X server (Xvfb): its pixels as a root-window grab sees them,
// its place, that it stays above other windows, lets clicks through and goes away when hidden.

#include <gtest/gtest.h>
#include <xcb/shape.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "features/measurement_patch.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_patch_surface.h"

namespace tavrin {
namespace {

constexpr uint32_t kUnderneath = 0x3060C0;

class MeasurementPatchX : public ::testing::Test {
 protected:
  void SetUp() override {
    observer = XConnection::open();
    ASSERT_TRUE(observer);
    surface = XPatchSurface::open();
    ASSERT_TRUE(surface);
    patch = std::make_unique<MeasurementPatch>(surface);
    // A plain window of a known colour under the patch's corner.
    background = openWindow(1500, 0, 420, 300);
  }

  xcb_window_t openWindow(int x, int y, int w, int h) {
    xcb_connection_t* c = observer->get();
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {kUnderneath, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, observer->root(), int16_t(x), int16_t(y),
                      uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    sync();
    return window;
  }

  void sync() {
    xcb_connection_t* c = observer->get();
    xreply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  // The root window's pixel at (x, y) as a grab reads it, 0xRRGGBB.
  uint32_t rootPixel(int x, int y) {
    xcb_connection_t* c = observer->get();
    auto image = xreply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, observer->root(), int16_t(x), int16_t(y), 1, 1, ~0u),
        nullptr));
    EXPECT_TRUE(image);
    if (!image) return 0xFFFFFFFF;
    uint32_t pixel = 0;
    std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
    return pixel & 0xFFFFFF;
  }

  // Waits (bounded) until the grab reads `colour` at (x, y).
  bool becomes(int x, int y, uint32_t colour) {
    for (int i = 0; i < 2000; ++i) {
      if (rootPixel(x, y) == colour) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static uint32_t grey(uint8_t g) { return uint32_t(g) << 16 | uint32_t(g) << 8 | g; }

  std::shared_ptr<XConnection> observer;
  std::shared_ptr<XPatchSurface> surface;
  std::unique_ptr<MeasurementPatch> patch;
  xcb_window_t background = 0;
};

TEST_F(MeasurementPatchX, GreyLevelsReadBackFromTheScreen) {
  patch->show(0);
  // Xvfb's one 1920 x 1080 display, no window manager publishing a work area.
  const int cx = 1920 - 24 - 48, cy = 24 + 48;
  EXPECT_EQ(rootPixel(cx, cy), grey(0)) << "black until a level comes";
  struct Case {
    int64_t level;
    uint8_t value;
  } cases[] = {{1, 85}, {2, 170}, {3, 255}, {0, 0}, {7, 255}, {-2, 0}};
  for (const auto& c : cases) {
    patch->setLevel(c.level);
    EXPECT_EQ(rootPixel(cx, cy), grey(c.value)) << c.level;
    // The whole square, corners included, and nothing beyond it.
    EXPECT_EQ(rootPixel(1800, 24), grey(c.value)) << c.level;
    EXPECT_EQ(rootPixel(1895, 119), grey(c.value)) << c.level;
  }
  EXPECT_EQ(rootPixel(1799, 24), kUnderneath);
  EXPECT_EQ(rootPixel(1896, 24), kUnderneath);
  EXPECT_EQ(rootPixel(1800, 120), kUnderneath);

  const auto center = patch->normalizedCenter(0);
  ASSERT_TRUE(center);
  EXPECT_FLOAT_EQ(center->first, float(cx) / 1920.0f);
  EXPECT_FLOAT_EQ(center->second, float(cy) / 1080.0f);

  patch->hide();
  EXPECT_EQ(rootPixel(cx, cy), kUnderneath);
}

TEST_F(MeasurementPatchX, ClickThroughOverrideRedirectAndAboveOthers) {
  patch->show(0);
  patch->setLevel(3);
  xcb_connection_t* c = observer->get();
  const xcb_window_t window = surface->window();
  ASSERT_NE(window, 0u);
  auto attributes = xreply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(attributes->override_redirect);
  EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);

  auto shape = xreply(xcb_shape_get_rectangles_reply(
      c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->rectangles_len, 0u) << "clicks pass through";

  patch->hide();
  attributes = xreply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_UNMAPPED);
}

// Whatever comes above the square while it is shown, it goes above that again by itself: a
// window opened later, one raised later, one moved over it. Hidden, it stays hidden.
TEST_F(MeasurementPatchX, StaysAboveWindowsOpenedOrRaisedLater) {
  xcb_connection_t* c = observer->get();
  const xcb_window_t older = openWindow(1700, 0, 220, 200);
  patch->show(0);
  patch->setLevel(3);
  ASSERT_EQ(rootPixel(1848, 72), grey(255));

  openWindow(1700, 0, 220, 200);
  EXPECT_TRUE(becomes(1848, 72, grey(255))) << "a window opened later covers it";

  const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, older, XCB_CONFIG_WINDOW_STACK_MODE, above);
  sync();
  EXPECT_TRUE(becomes(1848, 72, grey(255))) << "a window raised later covers it";

  const xcb_window_t elsewhere = openWindow(0, 500, 220, 200);
  const uint32_t overIt[] = {1700, 0, XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, elsewhere, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE,
                       overIt);
  sync();
  EXPECT_TRUE(becomes(1848, 72, grey(255))) << "a window moved over it covers it";

  patch->hide();
  openWindow(1700, 0, 220, 200);
  xcb_configure_window(c, older, XCB_CONFIG_WINDOW_STACK_MODE, above);
  sync();
  EXPECT_EQ(rootPixel(1848, 72), kUnderneath);
  auto attributes = xreply(xcb_get_window_attributes_reply(
      c, xcb_get_window_attributes(c, surface->window()), nullptr));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_UNMAPPED);

  patch->show(0);  // shown again, kept on top again
  EXPECT_EQ(rootPixel(1848, 72), grey(255));
  openWindow(1700, 0, 220, 200);
  EXPECT_TRUE(becomes(1848, 72, grey(255)));
}

TEST_F(MeasurementPatchX, PublishedWorkAreaMovesItDown) {
  xcb_connection_t* c = observer->get();
  const xcb_atom_t workArea = observer->internAtom("_NET_WORKAREA");
  const uint32_t area[] = {0, 40, 1920, 1040};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, observer->root(), workArea, XCB_ATOM_CARDINAL, 32, 4, area);
  sync();
  EXPECT_EQ(surface->workArea(), (RootRect{0, 40, 1920, 1040}));
  patch->show(0);
  patch->setLevel(3);
  EXPECT_EQ(rootPixel(1848, 40 + 24), grey(255));
  EXPECT_EQ(rootPixel(1848, 40 + 23), kUnderneath);
  xcb_delete_property(c, observer->root(), workArea);
  sync();
  EXPECT_FALSE(surface->workArea());
}

}  // namespace
}  // namespace tavrin
