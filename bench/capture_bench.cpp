// Capture, colour conversion and encode times per frame, and the sustained frame rate of the
// whole pipeline, at 1280x720, 1920x1080 and 2560x1440 for H.264 and HEVC (software encoders
// unless a VA-API render node works). Needs an X server at least 2560x1440, e.g.:
//
//   TAVRIN_XVFB_SCREEN=2560x1440x24 tests/env/with-env.sh --x -- build/bench/capture_bench [frames]
//
// Per-stage times: each frame, a few rectangles are drawn on the screen (not timed), then the
// screen is grabbed (xcb-shm), converted to NV12 BT.709 (threaded libswscale) and encoded, one
// after another. Sustained rate: as in the host, capture and conversion run on one thread and
// the encoder on another, handing frames over one at a time; frames per second of wall time.

#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hostcore/encoder_service.h"
#include "hostcore/frame_converter.h"
#include "hostcore/mono_clock.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_screen_grabber.h"

using namespace tavrin;

namespace {

struct Stats {
  std::vector<double> ms;
  void add(uint64_t ns) { ms.push_back(double(ns) / 1e6); }
  double quantile(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))];
  }
};

// Draws changing content on the root window from a second connection.
class Scribbler {
 public:
  Scribbler() : conn_(XConnection::open()) {
    if (!conn_) return;
    gc_ = xcb_generate_id(conn_->get());
    xcb_create_gc(conn_->get(), gc_, conn_->root(), 0, nullptr);
  }
  bool ok() const { return conn_ != nullptr; }
  int width() const { return conn_->screen()->width_in_pixels; }
  int height() const { return conn_->screen()->height_in_pixels; }
  // A background of flat tiles with a band of fine detail, then per frame a few new rectangles.
  void background() {
    for (int y = 0; y < height(); y += 64)
      for (int x = 0; x < width(); x += 64) rect(x, y, 64, 64, rng_());
    for (int y = 0; y < 200; y += 4)
      for (int x = 0; x < width(); x += 4) rect(x, y + 100, 3, 3, rng_());
    sync();
  }
  void step(int w, int h) {
    for (int i = 0; i < 12; ++i) rect(int(rng_() % uint32_t(w)), int(rng_() % uint32_t(h)), 40 + int(rng_() % 200), 20 + int(rng_() % 120), rng_());
    sync();
  }

 private:
  void rect(int x, int y, int w, int h, uint32_t colour) {
    colour &= 0xffffff;
    xcb_change_gc(conn_->get(), gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(conn_->get(), conn_->root(), gc_, 1, &r);
  }
  void sync() { std::free(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr)); }
  std::shared_ptr<XConnection> conn_;
  xcb_gcontext_t gc_ = 0;
  std::mt19937 rng_{42};
};

// Capture and conversion on this thread, encoding on another, one frame handed over at a time.
double sustainedFps(ScreenGrabber& grabber, Scribbler& scribbler, VideoCodec codec, int w, int h, int kbps,
                    int frames) {
  FrameConverter converter;
  EncoderService encoder(codec, w, h, 60, kbps);
  std::mutex m;
  std::condition_variable cv;
  Nv12FramePtr slot;
  bool done = false;
  int encoded = 0;
  encoder.onEncoded = [&](const EncoderService::EncodedFrame&) { ++encoded; };
  std::thread encoding([&] {
    for (uint32_t n = 0;; ++n) {
      Nv12FramePtr frame;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return slot || done; });
        if (!slot) return;
        frame = std::move(slot);
        cv.notify_all();
      }
      encoder.encode(frame, int64_t(MonoClock::nowNs()), {n, 0, 0, 0});
    }
  });
  const uint64_t start = MonoClock::nowNs();
  for (int i = 0; i < frames; ++i) {
    scribbler.step(w, h);  // the drawing (a round trip to the server) counts against the rate
    auto image = grabber.grab();
    auto nv12 = image ? converter.convert(*image, w, h) : nullptr;
    std::unique_lock l(m);
    cv.wait(l, [&] { return !slot; });
    slot = std::move(nv12);
    cv.notify_all();
  }
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return !slot; });
    done = true;
    cv.notify_all();
  }
  encoding.join();
  const uint64_t took = MonoClock::nowNs() - start;
  encoder.invalidate();
  return double(encoded) * 1e9 / double(took);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  Scribbler scribbler;
  auto grabber = XScreenGrabber::open();
  if (!scribbler.ok() || !grabber) {
    std::fprintf(stderr, "capture_bench: no X server with MIT-SHM, DAMAGE and XFixes (set DISPLAY)\n");
    return 1;
  }
  struct Size {
    int w, h, kbps;
  };
  const Size sizes[] = {{1280, 720, 6000}, {1920, 1080, 10000}, {2560, 1440, 16000}};
  scribbler.background();
  std::printf("%-10s %-6s %-10s | %-17s | %-17s | %-17s | %-17s | %s\n", "size", "codec", "encoder", "capture med/p95 ms",
              "convert med/p95 ms", "encode med/p95 ms", "total med/p95 ms", "sustained fps");
  for (const Size& size : sizes) {
    if (size.w > scribbler.width() || size.h > scribbler.height()) {
      std::printf("%dx%d: skipped, the screen is %dx%d\n", size.w, size.h, scribbler.width(), scribbler.height());
      continue;
    }
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
      if (!grabber->setArea({0, 0, size.w, size.h})) {
        std::fprintf(stderr, "capture_bench: cannot grab %dx%d\n", size.w, size.h);
        return 1;
      }
      FrameConverter converter;
      EncoderService encoder(codec, size.w, size.h, 60, size.kbps);
      Stats capture, convert, encode, total;
      uint64_t encodedAt = 0;
      encoder.onEncoded = [&](const EncoderService::EncodedFrame& f) { encodedAt = f.encodedNs; };
      for (int i = -10; i < frames; ++i) {  // 10 frames of warm-up
        scribbler.step(size.w, size.h);
        grabber->pollEvents();
        const uint64_t t0 = MonoClock::nowNs();
        auto image = grabber->grab();
        const uint64_t t1 = MonoClock::nowNs();
        auto nv12 = image ? converter.convert(*image, size.w, size.h) : nullptr;
        const uint64_t t2 = MonoClock::nowNs();
        if (!nv12) {
          std::fprintf(stderr, "capture_bench: grab or conversion failed\n");
          return 1;
        }
        encodedAt = 0;
        encoder.encode(nv12, int64_t(t0), {uint32_t(i + 10), t0, 0, 0});
        const uint64_t t3 = MonoClock::nowNs();
        if (i < 0) continue;
        capture.add(t1 - t0);
        convert.add(t2 - t1);
        encode.add((encodedAt ? encodedAt : t3) - t2);
        total.add(t3 - t0);
      }
      const std::string backend = encoder.backendName();
      encoder.invalidate();
      const double fps = sustainedFps(*grabber, scribbler, codec, size.w, size.h, size.kbps, frames);
      std::printf("%4dx%-5d %-6s %-10s | %7.2f / %7.2f | %7.2f / %7.2f | %7.2f / %7.2f | %7.2f / %7.2f | %.1f\n", size.w,
                  size.h, videoCodecName(codec), backend.c_str(), capture.quantile(0.5), capture.quantile(0.95),
                  convert.quantile(0.5), convert.quantile(0.95), encode.quantile(0.5), encode.quantile(0.95),
                  total.quantile(0.5), total.quantile(0.95), fps);
      std::fflush(stdout);
    }
  }
  return 0;
}
