// Screen capture against a real X server (Xvfb from the test environment): a known picture is
// drawn on the root window and the delivered NV12 frames are checked.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <condition_variable>
#include <mutex>

#include "hostcore/capture_service.h"
#include "hostcore/mono_clock.h"
#include "platform/fake/fake_clock.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_displays.h"
#include "platform/linux/x_screen_grabber.h"

// Draws known pictures on a real X server as a separate client and checks the size, colour, timing
// and number of the frames that CaptureService delivers. XPainter changes the screen, onFrame puts
// the frames into a locked Frames list, and its condition variable lets a test wait for them.
// CaptureXNoticeTest runs on a fake clock: a notice from the server only queues a timer, and the
// frame comes when the test advances the clock. The last test starts an Xvfb of its own, so that
// killing it leaves the shared server alone.
extern char** environ;

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Draws on the root window and moves the pointer, as another client of the server.
class XPainter {
 public:
  explicit XPainter(const char* display = nullptr) : conn_(XConnection::open(display)) {
    // After a failed open only ok() may be called, since the other methods use conn_ unchecked.
    if (!conn_) return;
    gc_ = xcb_generate_id(conn_->get());
    xcb_create_gc(conn_->get(), gc_, conn_->root(), 0, nullptr);
  }
  bool ok() const { return conn_ != nullptr; }

  void fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    // One byte a channel with red on top: 10, 200, 10 gives 0x0AC80A.
    const uint32_t pixel = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    xcb_change_gc(conn_->get(), gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rect{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(conn_->get(), conn_->root(), gc_, 1, &rect);
    sync();
  }
  // Red, green, blue, white quadrants over the whole screen.
  void quadrants() {
    // The second halves take w - w / 2, so an odd size leaves no unpainted line.
    const int w = conn_->screen()->width_in_pixels, h = conn_->screen()->height_in_pixels;
    fill(0, 0, w / 2, h / 2, 255, 0, 0);
    fill(w / 2, 0, w - w / 2, h / 2, 0, 255, 0);
    fill(0, h / 2, w / 2, h - h / 2, 0, 0, 255);
    fill(w / 2, h / 2, w - w / 2, h - h / 2, 255, 255, 255);
  }
  void warp(int x, int y) {
    // With no source window the move is unconditional, and the position counts from the root
    // window's corner.
    xcb_warp_pointer(conn_->get(), XCB_NONE, conn_->root(), 0, 0, 0, 0, int16_t(x), int16_t(y));
    sync();
  }
  // Moves the pointer as a mouse does (XTest), which the server reports as motion, and returns
  // once the pointer is there: the server may handle the fake input after the request's reply.
  bool move(int x, int y) {
    // Detail 0 makes the position absolute. The request is sent out at the latest with the pointer
    // query below, which also has to flush.
    xcb_test_fake_input(conn_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, conn_->root(), int16_t(x), int16_t(y), 0);
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto p = xreply(xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
      if (p && p->root_x == x && p->root_y == y) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Sets the root window's cursor to a glyph of the standard cursor font.
  void setCursorGlyph(uint16_t glyph) {
    xcb_font_t font = xcb_generate_id(conn_->get());
    xcb_open_font(conn_->get(), font, 6, "cursor");
    xcb_cursor_t cursor = xcb_generate_id(conn_->get());
    // In the cursor font each shape's mask is the next glyph, so 68 goes with 69. The shape is
    // black on a white background.
    xcb_create_glyph_cursor(conn_->get(), cursor, font, font, glyph, uint16_t(glyph + 1), 0, 0, 0, 0xffff, 0xffff,
                            0xffff);
    xcb_change_window_attributes(conn_->get(), conn_->root(), XCB_CW_CURSOR, &cursor);
    // The server keeps the cursor for as long as the window uses it, so the id can be given up
    // here.
    xcb_free_cursor(conn_->get(), cursor);
    xcb_close_font(conn_->get(), font);
    sync();
  }
  std::vector<DisplayInfo> displays() { return listXDisplays(*conn_); }

 private:
  // A round trip: the server handles one client's requests in order, so the reply means that the
  // earlier drawing is done. The reply is malloc'd and has to be freed.
  void sync() { free(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr)); }
  std::shared_ptr<XConnection> conn_;
  xcb_gcontext_t gc_ = 0;
};

// Collects frames from the capture thread.
class Frames {
 public:
  void add(const CaptureService::Frame& f) {
    std::lock_guard l(mutex_);
    frames_.push_back(f);
    cv_.notify_all();
  }
  size_t count() {
    std::lock_guard l(mutex_);
    return frames_.size();
  }
  // The bound only ends a failing test; a busy machine may deliver late.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, timeout, [&] { return frames_.size() >= n; });
  }
  // Returned by value, because a reference could dangle once the capture thread makes the vector
  // grow.
  CaptureService::Frame at(size_t i) {
    std::lock_guard l(mutex_);
    return frames_.at(i);
  }
  // Needs at least one frame, so wait for one first.
  CaptureService::Frame last() {
    std::lock_guard l(mutex_);
    return frames_.back();
  }
  std::vector<CaptureService::Frame> all() {
    std::lock_guard l(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CaptureService::Frame> frames_;
};

class CaptureXTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(painter.ok()) << "no X server (run under tests/env/with-env.sh --x)";
    painter.fill(0, 0, 1920, 1080, 128, 128, 128);
    // Puts the pointer in the corner, away from the points that the tests sample.
    painter.warp(5, 5);
    service.onFrame = [this](const CaptureService::Frame& f) { frames.add(f); };
  }
  XPainter painter;
  Frames frames;
  // Declared last and so destroyed first, while the list that its callback writes to still exists.
  CaptureService service;
};

TEST_F(CaptureXTest, OutputSizesOfAOnePixelPerPointDisplay) {
  const auto main = mainDisplay(painter.displays());
  ASSERT_TRUE(main);
  // Display 0 stands for the main display, as the id check below shows.
  service.start(0, 1280, 720, 30, false);
  EXPECT_EQ(service.displayID(), main->id);
  EXPECT_EQ(service.displaySizePt(), (SizeD{double(main->width), double(main->height)}));
  EXPECT_EQ(service.displayPixelSize(), service.displaySizePt());
  EXPECT_EQ(service.outputWidth(), 1280);
  EXPECT_EQ(service.outputHeight(), 720);
  ASSERT_TRUE(frames.waitFor(1));
  EXPECT_EQ(frames.at(0).pixelBuffer->width(), 1280);
  EXPECT_EQ(frames.at(0).pixelBuffer->height(), 720);

  service.update(4000, 3000, 30, std::nullopt);  // larger than the display: its own size, less 2
  EXPECT_EQ(service.outputWidth(), 1918);
  EXPECT_EQ(service.outputHeight(), 1078);
  // Too small a request is raised to 64 a side.
  service.update(50, 50, 30, std::nullopt);
  EXPECT_EQ(service.outputWidth(), 64);
  EXPECT_EQ(service.outputHeight(), 64);
  service.stop();
}

TEST_F(CaptureXTest, KnownColoursHaveTheirBt709LumaAndTheRegionCrops) {
  painter.quadrants();
  service.showsCursor = false;
  service.start(0, 1920, 1080, 30, false);
  ASSERT_TRUE(frames.waitFor(1));
  const auto whole = frames.last().pixelBuffer;
  ASSERT_EQ(whole->width(), 1920);
  // Y' = 16 + 219 x (0.2126 R + 0.7152 G + 0.0722 B) for full-range R, G, B in 0...1.
  EXPECT_NEAR(*sampleLuma(*whole, 480, 270), 63, 1) << "red";
  // 16 + 219 x 0.7152 = 172.6 for green, and likewise 62.6 for red and 31.8 for blue; white
  // reaches the top of the range, 16 + 219 = 235.
  EXPECT_NEAR(*sampleLuma(*whole, 1440, 270), 173, 1) << "green";
  EXPECT_NEAR(*sampleLuma(*whole, 480, 810), 32, 1) << "blue";
  EXPECT_NEAR(*sampleLuma(*whole, 1440, 810), 235, 1) << "white";
  // Chroma of blue: Cb high, Cr low (BT.709: 240 and 118).
  const auto [cb, cr] = whole->chromaAt(240, 405);
  // The chroma planes have half the width and height, so (240, 405) belongs to luma pixel (480,
  // 810) in the blue quadrant.
  EXPECT_NEAR(cb, 240, 2);
  EXPECT_NEAR(cr, 118, 2);

  // Counted before the update, so that the wait below needs a frame beyond those already there.
  const size_t before = frames.count();
  service.update(960, 540, 30, RectD{0.5, 0.5, 0.5, 0.5});  // the white quadrant
  ASSERT_TRUE(frames.waitFor(before + 1));
  const auto crop = frames.last().pixelBuffer;
  // Half of the screen is 960 x 540, and the cropped frame comes out 2 smaller each way.
  EXPECT_EQ(crop->width(), 958);
  EXPECT_EQ(crop->height(), 538);
  // Four points near the corners and the centre: a crop reaching well over the quadrant's left or
  // top edge would show another colour there.
  for (auto [x, y] : {std::pair{2, 2}, {955, 2}, {2, 535}, {955, 535}, {479, 269}})
    EXPECT_NEAR(*sampleLuma(*crop, x, y), 235, 1) << x << "," << y;
  service.stop();
}

TEST_F(CaptureXTest, CursorIsDrawnOnlyWhenShown) {
  painter.setCursorGlyph(68);  // "left_ptr"
  painter.warp(700, 500);
  // Counts the pixels that are not background in a 50 x 50 box around the pointer at (700, 500).
  // Grey 128 has luma 16 + 219 x 128 / 255 = 126. Frame and screen positions agree only because
  // the capture is full size.
  auto cursorPixels = [](const YuvFrame& f) {
    int differing = 0;
    for (int y = 490; y < 540; ++y)
      for (int x = 690; x < 740; ++x)
        if (std::abs(int(f.y()[size_t(y) * f.strideY() + x]) - 126) > 12) ++differing;
    return differing;
  };
  service.start(0, 1920, 1080, 30, false);
  ASSERT_TRUE(frames.waitFor(1));
  EXPECT_GT(cursorPixels(*frames.last().pixelBuffer), 20);
  service.stop();

  // A second service with a list of its own, so that no frame with the cursor can be taken for one
  // without.
  CaptureService hidden;
  Frames plain;
  hidden.onFrame = [&](const CaptureService::Frame& f) { plain.add(f); };
  hidden.showsCursor = false;
  hidden.start(0, 1920, 1080, 30, false);
  ASSERT_TRUE(plain.waitFor(1));
  EXPECT_EQ(cursorPixels(*plain.last().pixelBuffer), 0);
  hidden.stop();
}

// The capture's clock and timers are the test's: nothing runs unless the test advances the
// clock, so a test sees exactly which looks at the screen the server's notices asked for. The
// notices themselves come from the real server.
class CaptureXNoticeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(painter.ok()) << "no X server (run under tests/env/with-env.sh --x)";
    painter.fill(0, 0, 1920, 1080, 128, 128, 128);
    // Unlike warp(), move() returns only once the pointer is seen in place, so the setup's motion
    // is over before a test starts the service.
    ASSERT_TRUE(painter.move(5, 5));
    service.onFrame = [this](const CaptureService::Frame& f) { frames.add(f); };
  }
  static CaptureService::Backend onClock(FakeClock& clock) {
    CaptureService::Backend backend;
    // One fake serves as both clock and timers, so time stamps and due times agree. The other
    // fields keep their defaults, so the grabber is a real one.
    backend.clock = &clock;
    backend.timers = &clock;
    return backend;
  }
  // Waits until the server's notice of a change has asked for a look (the bound only ends a
  // failing test).
  bool waitForLook() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      // Polled in real time, since the notice comes from the real server. A timer that was already
      // waiting counts as well, so call this only when none is pending.
      if (clock.pendingTimers() > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Exact, not approximate: the stamps follow the fake clock, so the tests can compare for
  // equality.
  int64_t msSinceFirstFrame(size_t i) { return (frames.at(i).ptsNs - frames.at(0).ptsNs) / 1'000'000; }

  XPainter painter;
  Frames frames;
  FakeClock clock;  // outlives the service
  CaptureService service{onClock(clock)};
};

TEST_F(CaptureXNoticeTest, FramesComeAtStartAfterUpdateOnChangeAndOnPointerMotionOnly) {
  service.start(0, 640, 360, 30, false);
  // Advancing by zero runs what is due now without moving the time.
  clock.advance(0ms);
  ASSERT_EQ(frames.count(), 1u) << "one frame at start on a still screen";
  EXPECT_EQ(clock.pendingTimers(), 0u) << "a still screen leaves nothing waiting to run";
  clock.advance(10s);
  EXPECT_EQ(frames.count(), 1u) << "nothing while nothing changes";

  service.update(640, 360, 30, std::nullopt);
  clock.advance(0ms);
  ASSERT_EQ(frames.count(), 2u) << "one frame after an update on a still screen";
  EXPECT_EQ(msSinceFirstFrame(1), 10'000);

  // After a still second a change is grabbed as soon as the server reports it.
  clock.advance(1s);
  painter.fill(100, 100, 50, 50, 10, 200, 10);
  ASSERT_TRUE(waitForLook());
  clock.advance(0ms);
  ASSERT_EQ(frames.count(), 3u) << "one frame for one change";
  // 10 s before the update and 1 s after it make 11,000.
  EXPECT_EQ(msSinceFirstFrame(2), 11'000) << "the change waited for a later frame time";
  // The output is a third of the screen's size, so screen point (125, 125), inside the painted
  // square, is at (41, 41). The expected luma is about 141.
  EXPECT_NEAR(*sampleLuma(*frames.last().pixelBuffer, 125 / 3, 125 / 3), 16 + 219 * (0.7152 * 200 + 0.0722 * 10 + 0.2126 * 10) / 255, 2);

  clock.advance(1s);
  ASSERT_TRUE(painter.move(600, 300));
  ASSERT_TRUE(waitForLook()) << "pointer motion with the cursor shown went unnoticed";
  clock.advance(0ms);
  EXPECT_EQ(frames.count(), 4u) << "the pointer alone moved, the cursor is shown";
  EXPECT_EQ(msSinceFirstFrame(3), 12'000);

  // Without the cursor the pointer is no change: the next frame is the next paint's, alone.
  service.showsCursor = false;
  clock.advance(1s);
  // No wait for a look here, since none should come; the next advance would run one that was
  // queued, and the count below would then be 6 instead of 5.
  ASSERT_TRUE(painter.move(800, 300));
  clock.advance(1s);
  painter.fill(300, 100, 50, 50, 200, 10, 10);
  ASSERT_TRUE(waitForLook());
  clock.advance(0ms);
  ASSERT_EQ(frames.count(), 5u) << "pointer motion counted without the cursor";
  // 12,000 plus the two advances of one second: the frame belongs to the paint.
  EXPECT_EQ(msSinceFirstFrame(4), 14'000);

  service.stop();
  painter.fill(0, 0, 400, 400, 0, 0, 0);
  clock.advance(1s);
  EXPECT_EQ(frames.count(), 5u) << "nothing after stop";
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(CaptureXTest, NeverMoreThanFpsFramesASecond) {
  constexpr int kFps = 10;
  service.start(0, 640, 360, kFps, false);
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    // The square moves and changes colour with each paint, and x stays below 1800, so it is always
    // on the screen.
    painter.fill((i * 7) % 1800, 20, 20, 20, uint8_t(i), 0, 0);
    std::this_thread::sleep_for(5ms);
  }
  // Stopped before the list is copied, so no frame is added while the windows are counted.
  service.stop();
  const auto all = frames.all();
  EXPECT_GE(all.size(), 3u) << "a busy screen keeps frames coming";
  for (size_t i = 0; i < all.size(); ++i) {
    size_t inWindow = 0;
    // The window is half open: at 10 fps, frames at 0, 100 ... 900 ms count as ten, and the one at
    // 1000 ms belongs to the next window.
    for (size_t k = i; k < all.size() && all[k].ptsNs < all[i].ptsNs + 1'000'000'000; ++k) ++inWindow;
    EXPECT_LE(inWindow, size_t(kFps)) << "in the second after frame " << i;
  }
}

TEST_F(CaptureXTest, UnknownDisplayFailsAfterTheLookupRetries) {
  const auto started = std::chrono::steady_clock::now();
  try {
    service.start(123456, 640, 360, 30, false);
    FAIL() << "started";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), CaptureService::kDisplayNotFound);
    EXPECT_STREQ(e.what(), "display 123456 not found");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Nine pauses make 2700 ms; the bound leaves 100 ms of slack.
  EXPECT_GE(took, 2600ms) << "nine pauses of 300 ms between ten tries";
  EXPECT_LT(took, 60s) << "the lookup gives up";
  EXPECT_FALSE(service.isRunning());
}

// A private Xvfb that the test can kill.
class OwnXvfb {
 public:
  OwnXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    // With -displayfd the server picks a free display number and writes it to the pipe once it is
    // ready, so the read below also waits for the start.
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Without this close the read would wait for ever if the server failed to start. With it the
    // read returns 0, and display_ stays empty for the test to notice.
    close(fds[1]);
    char buf[32] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    // The number comes with a line end, which is cut off: "7\n" becomes ":7".
    if (n > 0) display_ = ":" + std::string(buf, size_t(n - (buf[n - 1] == '\n' ? 1 : 0)));
  }
  ~OwnXvfb() { kill(); }
  const std::string& display() const { return display_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Reaps the child, so the server is really gone on return. Resetting pid_ then lets the
      // destructor call kill() again without effect.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(CaptureXServerGone, OnStoppedOnceWhenTheServerGoesAway) {
  OwnXvfb server;
  ASSERT_FALSE(server.display().empty());
  CaptureService::Backend backend;
  const std::string display = server.display();
  // The lambda holds its own copy of the name, so it does not depend on the local string.
  backend.openGrabber = [display]() -> std::unique_ptr<ScreenGrabber> { return XScreenGrabber::open(display.c_str()); };
  CaptureService service(backend);
  std::mutex m;
  std::condition_variable cv;
  int stops = 0, code = 0;
  Frames frames;
  service.onFrame = [&](const CaptureService::Frame& f) { frames.add(f); };
  service.onStopped = [&](const ServiceError& e) {
    std::lock_guard l(m);
    ++stops;
    code = e.code();
    cv.notify_all();
  };
  service.start(0, 400, 300, 30, false);
  // A delivered frame proves that the capture was running before the server is killed.
  ASSERT_TRUE(frames.waitFor(1));
  server.kill();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return stops > 0; }));
  }
  // Leaves time for a second call of onStopped to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(code, CaptureService::kServerGone);
  EXPECT_FALSE(service.isRunning());
  // Stopping a service that has already ended must not report the end again.
  service.stop();
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace tavrin
