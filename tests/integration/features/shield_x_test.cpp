// The screen shield on a real X server (Xorg with the dummy driver, two outputs): gamma ramps
// read back from the server, ramps another client rewrites made black again by the periodic
// check, the label windows as another client sees them (none over a captured area, also when
// outputs overlap), and the ramps a killed host left black restored by the next one (or its
// record dropped when the panels were lit since).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/shape.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "features/screen_shield.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/inline_runner.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_displays.h"
#include "platform/linux/x_shield_desktop.h"

namespace tavrin {
namespace {

struct SeenWindow {
  int x, y, width, height;
  bool overrideRedirect;
  bool viewable;
  int inputRectangles;
  std::string name;
};

// The shield's windows as another client sees them: top-level windows named with the label.
std::vector<SeenWindow> labelledWindows(const XConnection& conn) {
  xcb_connection_t* c = conn.get();
  std::vector<SeenWindow> seen;
  auto tree = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
  if (!tree) return seen;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    auto name = xreply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!name) continue;
    std::string text(static_cast<const char*>(xcb_get_property_value(name.get())),
                     size_t(xcb_get_property_value_length(name.get())));
    if (text != ScreenShield::kLabel) continue;
    auto attributes = xreply(xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, children[i]), nullptr));
    auto geometry = xreply(xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr));
    auto input = xreply(xcb_shape_get_rectangles_reply(
        c, xcb_shape_get_rectangles(c, children[i], XCB_SHAPE_SK_INPUT), nullptr));
    if (!attributes || !geometry || !input) continue;
    seen.push_back(SeenWindow{geometry->x, geometry->y, geometry->width, geometry->height,
                              attributes->override_redirect != 0,
                              attributes->map_state == XCB_MAP_STATE_VIEWABLE,
                              xcb_shape_get_rectangles_rectangles_length(input.get()), text});
  }
  return seen;
}

class ShieldX : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second panel beside the first.
    ASSERT_EQ(std::system("xrandr --addmode DUMMY1 1280x720 && "
                          "xrandr --fb 3200x1080 --output DUMMY1 --mode 1280x720 --pos 1920x0"),
              0);
  }

  void SetUp() override {
    observer = XConnection::open();
    ASSERT_TRUE(observer);
    desktop = XShieldDesktop::open();
    ASSERT_TRUE(desktop);
    screens = desktop->screens();
    ASSERT_EQ(screens.size(), 2u);
    for (const auto& s : screens) {
      ASSERT_EQ(s.crtcs.size(), 1u) << s.display.name;
      crtcs.push_back(s.crtcs[0]);
    }
    // A ramp no server starts with, so that giving back "the same" ramp means something.
    for (uint32_t crtc : crtcs) {
      GammaRamp ramp = desktop->gamma(crtc);
      ASSERT_GT(ramp.size(), 0u);
      for (size_t i = 0; i < ramp.size(); ++i) {
        ramp.red[i] = uint16_t(i * 200 + crtc);
        ramp.green[i] = uint16_t(i * 150 + 7);
        ramp.blue[i] = uint16_t(65535 - i * 100);
      }
      ASSERT_TRUE(desktop->setGamma(crtc, ramp));
      original[crtc] = ramp;
    }
  }

  std::shared_ptr<ScreenShield> make(std::shared_ptr<SettingsStore> state) {
    ScreenShield::Config config;
    config.desktop = desktop;
    config.state = std::move(state);
    config.main = &runner;
    config.timers = &clock;
    return ScreenShield::create(std::move(config));
  }

  // A host killed while shielded: no clean-up runs, the panels stay black with their record.
  void killedWhileShielded() {
    static std::vector<std::shared_ptr<ScreenShield>> abandoned;
    ScreenShield::Config config;
    config.desktop = XShieldDesktop::open();
    config.state = state;
    auto shield = ScreenShield::create(std::move(config));
    shield->show();
    ASSERT_TRUE(serverBlack(crtcs[0]));
    ASSERT_TRUE(serverBlack(crtcs[1]));
    ASSERT_TRUE(state->getBytes(ScreenShield::kSavedRampsKey));
    abandoned.push_back(shield);  // never cleaned up, like the killed process
  }

  // Read through a connection of its own, as the server holds it.
  GammaRamp serverRamp(uint32_t crtc) {
    auto other = XShieldDesktop::open();
    return other->gamma(crtc);
  }
  bool serverBlack(uint32_t crtc) {
    const GammaRamp r = serverRamp(crtc);
    for (size_t i = 0; i < r.size(); ++i)
      if (r.red[i] || r.green[i] || r.blue[i]) return false;
    return r.size() > 0;
  }

  std::shared_ptr<XConnection> observer;
  std::shared_ptr<XShieldDesktop> desktop;
  std::vector<ShieldDesktop::Screen> screens;
  std::vector<uint32_t> crtcs;
  std::map<uint32_t, GammaRamp> original;
  std::shared_ptr<SettingsStore> state = std::make_shared<SettingsStore>("shield-x-state");
  InlineRunner runner;
  FakeClock clock;
};

TEST_F(ShieldX, PanelsGoBlackUnderClickThroughLabelsAndComeBackExactly) {
  auto shield = make(state);
  shield->setCapturedDisplay(screens[1].display.id);
  shield->show();
  EXPECT_TRUE(serverBlack(crtcs[0]));
  EXPECT_TRUE(serverBlack(crtcs[1]));

  // One window, on the display that is not streamed, above everything and letting clicks through.
  auto windows = labelledWindows(*observer);
  ASSERT_EQ(windows.size(), 1u);
  const DisplayInfo& first = screens[0].display;
  EXPECT_EQ(windows[0].x, first.x);
  EXPECT_EQ(windows[0].width, int(first.width));
  EXPECT_EQ(windows[0].height, int(first.height));
  EXPECT_TRUE(windows[0].overrideRedirect);
  EXPECT_TRUE(windows[0].viewable);
  EXPECT_EQ(windows[0].inputRectangles, 0);

  // Nothing streamed: a window on each display.
  shield->setCapturedDisplay(std::nullopt);
  EXPECT_EQ(labelledWindows(*observer).size(), 2u);

  shield->setCursorHidden(true);
  EXPECT_TRUE(shield->cursorHidden());
  shield->hide();
  EXPECT_FALSE(shield->cursorHidden());
  EXPECT_EQ(serverRamp(crtcs[0]), original[crtcs[0]]);
  EXPECT_EQ(serverRamp(crtcs[1]), original[crtcs[1]]);
  EXPECT_TRUE(labelledWindows(*observer).empty());
}

// A window another client maps later over a display that is not streamed goes below the
// shield's window again by itself; the shield counts that display as covered once it is.
TEST_F(ShieldX, WindowsOpenedLaterOverAShieldWindowGoBelowItAgain) {
  xcb_connection_t* c = observer->get();
  auto shield = make(state);
  shield->setCapturedDisplay(screens[1].display.id);
  shield->show();
  ASSERT_EQ(shield->windowIDs().size(), 1u);
  const uint32_t window = shield->windowIDs()[0];
  EXPECT_TRUE(desktop->windowOnTop(window));

  const DisplayInfo& first = screens[0].display;
  const xcb_window_t later = xcb_generate_id(c);
  const uint32_t values[] = {observer->screen()->white_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, later, observer->root(), int16_t(first.x + 100), 100,
                    400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, later);
  auto focus = xreply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Raised again by the shield's own thread: wait for it (a loaded machine may take a while).
  bool onTop = false;
  for (int i = 0; i < 2000 && !onTop; ++i) {
    onTop = desktop->windowOnTop(window);
    if (!onTop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(onTop) << "the later window stays above the shield";
  auto tree = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, observer->root()), nullptr));
  ASSERT_TRUE(tree);
  const int count = xcb_query_tree_children_length(tree.get());
  EXPECT_EQ(xcb_query_tree_children(tree.get())[count - 1], window);
  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_TRUE(shield->covered());
  xcb_destroy_window(c, later);
  shield->hide();
}

TEST_F(ShieldX, RampsAnotherClientRewritesAreMadeBlackAgainByTheNextCheck) {
  auto shield = make(state);
  shield->setCapturedDisplay(screens[0].display.id);
  shield->show();
  ASSERT_TRUE(serverBlack(crtcs[0]));
  ASSERT_TRUE(shield->covered());

  // A night-light tool on its own connection writes an identity ramp to the streamed panel.
  auto tool = XShieldDesktop::open();
  GammaRamp identity = tool->gamma(crtcs[0]);
  for (size_t i = 0; i < identity.size(); ++i)
    identity.red[i] = identity.green[i] = identity.blue[i] = uint16_t(i * 65535 / (identity.size() - 1));
  ASSERT_TRUE(tool->setGamma(crtcs[0], identity));
  ASSERT_FALSE(serverBlack(crtcs[0]));

  clock.advance(ScreenShield::kCheckPeriod);
  EXPECT_TRUE(serverBlack(crtcs[0]));
  EXPECT_TRUE(serverBlack(crtcs[1]));
  EXPECT_TRUE(shield->covered());
  // The ramps given back are those from before the shield, not the tool's.
  shield->hide();
  EXPECT_EQ(serverRamp(crtcs[0]), original[crtcs[0]]);
  EXPECT_EQ(serverRamp(crtcs[1]), original[crtcs[1]]);
}

TEST_F(ShieldX, NoWindowCoversTheCapturedAreaWhenOutputsOverlap) {
  // The second output moved over the first one's right part, as mirroring onto a virtual
  // monitor or a cloned output puts two displays on one area under different ids.
  ASSERT_EQ(std::system("xrandr --fb 3200x1080 --output DUMMY1 --pos 1000x0"), 0);
  struct PutBack {
    ~PutBack() { std::system("xrandr --fb 3200x1080 --output DUMMY1 --pos 1920x0"); }
  } putBack;
  const auto moved = desktop->screens();
  ASSERT_EQ(moved.size(), 2u);
  ASSERT_EQ(moved[1].display.x, 1000);

  auto shield = make(state);
  for (const auto& captured : moved) {
    SCOPED_TRACE(captured.display.name);
    shield->setCapturedDisplay(captured.display.id);
    shield->show();
    EXPECT_TRUE(labelledWindows(*observer).empty());
    EXPECT_TRUE(serverBlack(crtcs[0]));
    EXPECT_TRUE(serverBlack(crtcs[1]));
    EXPECT_TRUE(shield->covered());
    shield->hide();
  }
  // Nothing captured: each display has its window again.
  shield->setCapturedDisplay(std::nullopt);
  shield->show();
  EXPECT_EQ(labelledWindows(*observer).size(), 2u);
  shield->hide();
}

TEST_F(ShieldX, RampsLeftBlackByAKilledHostAreRestoredAtTheNextStart) {
  killedWhileShielded();
  // The next run has only what the store wrote to disk.
  auto nextRun = make(std::make_shared<SettingsStore>("shield-x-state"));
  nextRun->restoreLeftBlackout();
  EXPECT_EQ(serverRamp(crtcs[0]), original[crtcs[0]]);
  EXPECT_EQ(serverRamp(crtcs[1]), original[crtcs[1]]);
}

// The X server restarted since the host was killed: its panels are lit, so the start neither
// locks nor sleeps anything and drops the record.
TEST_F(ShieldX, ARecordFromBeforeTheXServerRestartedIsDroppedWithoutMakingTheDesktopSafe) {
  killedWhileShielded();
  auto server = XShieldDesktop::open();
  std::map<uint32_t, GammaRamp> identity;
  for (uint32_t crtc : crtcs) {
    GammaRamp ramp = server->gamma(crtc);
    for (size_t i = 0; i < ramp.size(); ++i)
      ramp.red[i] = ramp.green[i] = ramp.blue[i] = uint16_t(i * 65535 / (ramp.size() - 1));
    ASSERT_TRUE(server->setGamma(crtc, ramp));
    identity[crtc] = ramp;
  }
  int asked = 0;
  make(std::make_shared<SettingsStore>("shield-x-state"))->restoreLeftBlackout([&asked] {
    return ++asked, true;
  });
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(serverRamp(crtcs[0]), identity[crtcs[0]]);
  EXPECT_EQ(serverRamp(crtcs[1]), identity[crtcs[1]]);
  EXPECT_FALSE(SettingsStore("shield-x-state").contains(ScreenShield::kSavedRampsKey));
}

// A start that could make nothing safe leaves the panels black; the device's next shield finds
// them black and its end gives back the ramps the record holds for them.
TEST_F(ShieldX, PanelsAKilledHostLeftBlackComeBackAtTheEndOfTheNextShield) {
  killedWhileShielded();
  auto nextRun = make(std::make_shared<SettingsStore>("shield-x-state"));
  nextRun->restoreLeftBlackout([] { return false; });
  ASSERT_TRUE(serverBlack(crtcs[0]));
  ASSERT_TRUE(serverBlack(crtcs[1]));
  nextRun->show();
  EXPECT_TRUE(nextRun->covered());
  nextRun->hide();
  EXPECT_EQ(serverRamp(crtcs[0]), original[crtcs[0]]);
  EXPECT_EQ(serverRamp(crtcs[1]), original[crtcs[1]]);
  EXPECT_FALSE(SettingsStore("shield-x-state").contains(ScreenShield::kSavedRampsKey));
}

}  // namespace
}  // namespace tavrin
