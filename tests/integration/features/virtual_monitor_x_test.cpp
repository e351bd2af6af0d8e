// The virtual monitor on a real X server: Xorg with the dummy driver (16 outputs that take added
// modes), and Xvfb (no spare output) for the fallback.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "features/display_catalog.h"
#include "features/virtual_monitor.h"
#include "hostcore/input_injector.h"
#include "hostcore/mac_keys.h"
#include "integration/hostcore/x_observer.h"
#include "platform/fake/fake_clock.h"
#include "platform/linux/x_displays.h"
#include "platform/linux/x_input_backend.h"
#include "platform/linux/x_screen_grabber.h"
#include "platform/linux/x_virtual_displays.h"
#include "support/command_output.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

using test::commandOutput;
using namespace std::chrono_literals;
using Preset = VirtualMonitorPreset;

// Checks virtual displays end to end on a real X server: they are made, painted on, clicked,
// reshaped, mirrored and removed, and the server is then compared with how it was before. The
// fixture puts the displays object, the manager and the monitor on one fake clock, so a delayed
// removal happens only when a test advances it. Results are mostly read back through new
// connections and the xrandr and xprop tools rather than from the objects under test. Each test
// expects the layout recorded in SetUp again at its end, so a display left behind would disturb
// the tests after it.
struct Screen {
  int width, height, widthMm, heightMm;
  bool operator==(const Screen&) const = default;
};

Screen screenNow() {
  auto conn = XConnection::open();  // a new connection's setup block has the current size
  const auto* s = conn->screen();
  return {s->width_in_pixels, s->height_in_pixels, s->width_in_millimeters, s->height_in_millimeters};
}

// The list is read anew at each call, so nullopt means that the server has no such display now.
std::optional<DisplayInfo> displayWithID(uint32_t id) {
  auto conn = XConnection::open();
  for (const auto& d : listXDisplays(*conn))
    if (d.id == id) return d;
  return std::nullopt;
}

// For displays whose id the test does not know, such as the dummy output or one made by another
// process; the first match wins.
std::optional<DisplayInfo> displayNamed(const std::string& name) {
  auto conn = XConnection::open();
  for (const auto& d : listXDisplays(*conn))
    if (d.name == name) return d;
  return std::nullopt;
}

class VirtualMonitorX : public ::testing::Test {
 protected:
  void SetUp() override {
    displays = XVirtualDisplays::open();
    ASSERT_TRUE(displays);
    manager = VirtualDisplayManager::create(displays, clock);
    monitor = VirtualMonitor::create(manager, displays, clock);
    // Recorded after open(), because that call also removes displays left by a dead host, which
    // would otherwise be counted in the size.
    before = screenNow();
  }
  std::optional<uint32_t> prepare(const Preset& preset, bool mirror) {
    // The outer optional tells whether the callback ran, the inner one whether it brought an id.
    // The callback writes to this local, so it has to run before prepare() returns.
    std::optional<std::optional<uint32_t>> answer;
    monitor->prepare(preset, mirror, "Android（Tavrin）", {70, 155},
                     std::vector<PointSize>{{900, 2000}, {2000, 900}},
                     [&](std::optional<uint32_t> id) { answer = id; });
    EXPECT_TRUE(answer) << "the real server shows the mode at once";
    return answer.value_or(std::nullopt);
  }

  // Declared first and so destroyed last, after the objects that were created with it.
  FakeClock clock;
  std::shared_ptr<XVirtualDisplays> displays;
  std::shared_ptr<VirtualDisplayManager> manager;
  std::shared_ptr<VirtualMonitor> monitor;
  Screen before{};
};

TEST_F(VirtualMonitorX, ADisplayShapedForThePhoneTakesInputAndGoesAwayCleanly) {
  // The positions below assume a main screen 1920 wide, so another width ends the test here.
  ASSERT_EQ(before.width, 1920);
  // A mode of another client with the name ours would get: ours takes another name.
  commandOutput("xrandr --newmode 'Android(Tavrin) 900x2000' 60 900 948 980 1060 2000 2003 2008 2035");
  const auto id = prepare(Preset::flat(900, 2000), false);
  ASSERT_TRUE(id);
  const auto shown = displayWithID(*id);
  ASSERT_TRUE(shown);
  // The full-width brackets of the given name come out as ASCII ones in the output's name.
  EXPECT_EQ(shown->name, "Android(Tavrin)");
  EXPECT_EQ(std::make_tuple(shown->x, shown->y, shown->width, shown->height),
            std::make_tuple(1920, 0, 900u, 2000u));
  EXPECT_NE(commandOutput("xrandr --listmonitors").find("Android(Tavrin) 900/"), std::string::npos);
  // The root window grows to cover both displays: 1920 + 900 = 2820 wide, and as high as the
  // taller one, 2000 against 1080.
  EXPECT_EQ(screenNow().width, 1920 + 900);
  EXPECT_EQ(screenNow().height, 2000);
  // The display list leaves it out when told which one is the session's.
  auto conn = XConnection::open();
  bool listed = false;
  for (const auto& item : DisplayCatalog::listFromServer(*conn, id, "Android")) listed |= item.id == *id;
  EXPECT_FALSE(listed);
  for (const auto& item : DisplayCatalog::listFromServer(*conn, std::nullopt, "Android")) listed |= item.id == *id;
  EXPECT_TRUE(listed);

  // A window painted there is what a capture of the display sees.
  auto grabber = XScreenGrabber::open();
  ASSERT_TRUE(grabber);
  ASSERT_TRUE(grabber->setArea({shown->x, shown->y, int32_t(shown->width), int32_t(shown->height)}));
  // One grab and one emptied event queue before the window exists, so that the damage awaited
  // below comes from the painting.
  ASSERT_TRUE(grabber->grab());
  grabber->pollEvents();
  auto painter = XConnection::open();
  const xcb_window_t window = xcb_generate_id(painter->get());
  // The values must follow the order of the mask bits: the green background first, then
  // override-redirect, which keeps a window manager from placing the window elsewhere.
  const uint32_t values[] = {0x00FF00, 1};
  xcb_create_window(painter->get(), XCB_COPY_FROM_PARENT, window, painter->root(), 1920 + 100, 100,
                    700, 1800, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(painter->get(), window);
  xcb_flush(painter->get());
  bool damaged = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !damaged && std::chrono::steady_clock::now() < deadline;) {
    damaged = grabber->pollEvents().damaged;
    if (!damaged) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(damaged);
  const auto frame = grabber->grab();
  ASSERT_TRUE(frame);
  // Row 1000, column 450, at 4 bytes a pixel. The window covers 100 to 799 across and 100 to 1899
  // down, so the point lies inside it.
  const uint8_t* centre = frame->pixels + 1000 * frame->stride + 450 * 4;
  EXPECT_EQ(std::make_tuple(int(centre[0]), int(centre[1]), int(centre[2])), std::make_tuple(0, 255, 0));
  xcb_destroy_window(painter->get(), window);
  xcb_flush(painter->get());

  // The device's pointer lands on it and its clicks reach a client there.
  test::XObserver observer;
  auto backend = XInputBackend::open(nullptr, MacKeys::mappedEvdevCodes());
  ASSERT_TRUE(backend);
  InputInjector injector(backend);
  // Fractions of this display, not of the whole screen: 0.5 x 900 = 450, plus the origin 1920, and
  // 0.75 x 2000 = 1500.
  injector.moveNormalized(0.5, 0.75, *id);
  injector.button(0, true, 1, 0);
  injector.button(0, false, 1, 0);
  // The release is the last event sent, so once it is seen the press has been recorded too.
  ASSERT_TRUE(observer.waitFor([](const std::vector<test::ObservedEvent>& events) {
    for (const auto& e : events)
      if (e.type == XCB_BUTTON_RELEASE) return true;
    return false;
  }));
  for (const auto& e : observer.events()) {
    if (e.type != XCB_BUTTON_PRESS) continue;
    EXPECT_EQ(e.rootX, 1920 + 450);
    EXPECT_EQ(e.rootY, 1500);
  }

  // A new shape on the same display.
  std::optional<uint32_t> switched;
  monitor->switchTo(Preset::flat(1024, 768), [&](std::optional<uint32_t> got) { switched = got; });
  // The id survives the new shape, so whoever holds it can go on using it.
  EXPECT_EQ(switched, id);
  EXPECT_EQ(displayWithID(*id)->width, 1024u);
  EXPECT_EQ(screenNow().width, 1920 + 1024);
  // 768 is lower than the main screen, so that one sets the height again.
  EXPECT_EQ(screenNow().height, 1080);

  // Without mirroring the display goes within this call and the clock need not advance.
  monitor->destroy();
  EXPECT_FALSE(displayWithID(*id));
  EXPECT_EQ(screenNow(), before);
  const auto modes = commandOutput("xrandr --verbose");
  EXPECT_EQ(modes.find("Android(Tavrin) 1024x768"), std::string::npos) << modes;
  EXPECT_EQ(modes.find("Android(Tavrin) 900x2000 #2"), std::string::npos) << modes;
  EXPECT_NE(modes.find("Android(Tavrin) 900x2000"), std::string::npos) << "the other client's mode stays";
  EXPECT_EQ(commandOutput("xprop -root _TAVRIN_VIRTUAL_DISPLAY").find("{"), std::string::npos);
}

TEST_F(VirtualMonitorX, MirroringMovesThePhysicalOutputAndDestroyPutsItBack) {
  const auto mainBefore = displayNamed("DUMMY0");
  ASSERT_TRUE(mainBefore);
  // Must exist before prepare(), which writes the message looked for below.
  test::LogCapture log;
  const auto id = prepare(Preset::book(), true);
  ASSERT_TRUE(id);
  EXPECT_EQ(monitor->mirroredDisplays(), std::vector<uint32_t>{mainBefore->id});
  const auto mirrored = displayNamed("DUMMY0");
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(std::make_pair(mirrored->x, mirrored->y), std::make_pair(1920, 0));
  // The dummy driver has no CRTC transforms: the region is shown unscaled, and said so.
  EXPECT_NE(log.text().find("cannot scale"), std::string::npos);

  monitor->destroy();
  EXPECT_EQ(displayNamed("DUMMY0"), mainBefore);  // back at once
  EXPECT_TRUE(displayWithID(*id));                // the display goes two seconds later
  // The fake clock runs the waiting removal inside advance(), so no real time passes.
  clock.advance(2s);
  EXPECT_FALSE(displayWithID(*id));
  EXPECT_EQ(screenNow(), before);
  EXPECT_EQ(displayNamed("DUMMY0"), mainBefore);
}

TEST_F(VirtualMonitorX, ADisplayLeftByAHostThatDiedGoesAtTheNextStart) {
  // The child opens a connection of its own and leaves the inherited one alone, since two
  // processes writing to one X socket would mix up its requests.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = XVirtualDisplays::open();
    VirtualDisplayIdentity identity;
    identity.name = "Left(Tavrin)";
    const bool made = other && other->create(identity, {800, 1280}).has_value() &&
                      other->addModes({{1280, 800}});
    _exit(made ? 0 : 1);  // no clean-up: as if the host had died
  }
  int status = 0;
  // Waiting for the child also ensures that its connection is closed before the next open().
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(displayNamed("Left(Tavrin)"));
  EXPECT_EQ(screenNow().width, 1920 + 800);

  // Opening is enough: the leftover display and its modes go without any call on the new object.
  auto next = XVirtualDisplays::open();
  ASSERT_TRUE(next);
  EXPECT_FALSE(displayNamed("Left(Tavrin)"));
  EXPECT_EQ(screenNow(), before);
  EXPECT_EQ(commandOutput("xrandr").find("Left(Tavrin)"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
