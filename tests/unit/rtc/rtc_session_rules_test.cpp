#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rtc/rtc_session_impl.h"

namespace tavrin {
namespace {

TEST(CaptureRequestSize, ScaledRoundedAndAtLeast64) {
  struct Case {
    int w, h;
    double scale;
    int ew, eh;
  } cases[] = {
      {50, 40, 1.0, 64, 64},
      {1000, 700, 0.7, 700, 490},
      {1201, 801, 0.5, 601, 401},  // 600.5 and 400.5 round away from zero
      {1920, 1080, 1.0, 1920, 1080},
      {0, -5, 1.0, 64, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureRequestSize(c.w, c.h, c.scale), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << " " << c.scale;
  }
}

TEST(ReconfigKey, DiffersWhenViewportOrRegionDiffers) {
  const RectD whole{0, 0, 1, 1};
  EXPECT_EQ(reconfigKey(1200, 800, whole), reconfigKey(1200, 800, whole));
  EXPECT_NE(reconfigKey(1200, 800, whole), reconfigKey(800, 1200, whole));
  EXPECT_NE(reconfigKey(1200, 800, whole), reconfigKey(1200, 800, RectD{0, 0, 1, 0.9999999}));
}

TEST(LogBridge, WebRtcMessagesAreTrimmedAndPrefixed) {
  EXPECT_EQ(gst::logBridgeLine("  ICE failed\n"), "webrtc: ICE failed");
  EXPECT_EQ(gst::logBridgeLine("\r\n"), "webrtc: ");
  EXPECT_TRUE(gst::isWebRtcCategory("webrtcbin"));
  EXPECT_TRUE(gst::isWebRtcCategory("nice"));
  EXPECT_TRUE(gst::isWebRtcCategory("dtlsdec"));
  EXPECT_FALSE(gst::isWebRtcCategory("rtpsession"));
  EXPECT_FALSE(gst::isWebRtcCategory("GST_CAPS"));
}

TEST(CallbackGate, NothingRunsAfterDetachAndDetachWaitsForARunningCall) {
  CallbackGate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false}, finished{false};
  std::function<void()> slow = [&] {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
    calls++;
  };
  std::thread t([&] { gate.call(slow); });
  while (!inside) std::this_thread::yield();
  gate.detach();
  EXPECT_TRUE(finished);  // detach returned only after the running call
  t.join();
  std::function<void()> count = [&] { calls++; };
  gate.call(count);
  EXPECT_EQ(calls, 1);
}

TEST(CallbackGate, DetachFromInsideACallDoesNotWaitForItself) {
  CallbackGate gate;
  bool after = false;
  std::function<void()> closeInside = [&] {
    gate.detach();
    after = true;
  };
  gate.call(closeInside);
  EXPECT_TRUE(after);
  EXPECT_TRUE(gate.detached());
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A viewport that arrives while a stream starts may be applied after the stream was closed
// (a second start, a stop, the session's end): it must come back at once instead of waiting
// for a reconfiguration queue that no longer runs.
TEST(RtcSessionClose, ViewportUpdateAfterCloseReturns) {
  auto session = RtcSession::create("H264", 8000, 30);
  session->close();
  auto returned = std::make_shared<std::promise<void>>();
  auto done = returned->get_future();
  std::thread([session, returned] {
    session->updateViewport(1280, 720);
    returned->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "updateViewport waits for ever";
}

}  // namespace
}  // namespace tavrin
