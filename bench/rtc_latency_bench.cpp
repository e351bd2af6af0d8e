// Host-side stream latency: from the grab of a frame to the first RTP packet of that frame
// leaving the payloader, through the whole stream (capture, NV12 conversion, encoder,
// payloader), at 1920x1080 and 60 fps, while a GStreamer receiver in the same process answers,
// decodes and keeps the connection alive. Reports the median and the 95th percentile per codec.
// Needs an X server of at least 1920x1080 and a network namespace with lo up, e.g.:
//
//   tests/env/with-env.sh --x --netns -- build/bench/rtc_latency_bench [seconds]
//
// The screen changes every 16 ms (a moving bar), so every capture tick delivers a frame. The
// first second of each run (encoder warm-up, ICE) is left out.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gst_receiver.h"
#include "hostcore/mono_clock.h"
#include "platform/linux/x_connection.h"
#include "rtc/rtc_session.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// Moves a bar across the screen until stopped, one step every 16 ms.
void animate(std::atomic<bool>& stop) {
  auto conn = XConnection::open();
  if (!conn) return;
  xcb_gcontext_t gc = xcb_generate_id(conn->get());
  xcb_create_gc(conn->get(), gc, conn->root(), 0, nullptr);
  const int w = conn->screen()->width_in_pixels, h = conn->screen()->height_in_pixels;
  for (int i = 0; !stop; ++i) {
    const uint32_t colours[2] = {0x202020, 0xe0c040};
    for (int k = 0; k < 2; ++k) {
      xcb_change_gc(conn->get(), gc, XCB_GC_FOREGROUND, &colours[k]);
      const int x = ((i - 1 + k) * 37) % std::max(1, w - 200);
      const xcb_rectangle_t r{int16_t(x), 0, 200, uint16_t(h)};
      xcb_poly_fill_rectangle(conn->get(), conn->root(), gc, 1, &r);
    }
    free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
    std::this_thread::sleep_for(16ms);
  }
}

bool run(const std::string& codec, int seconds) {
  test::GstReceiver receiver;
  auto host = RtcSession::create(codec, 20000, 60);
  host->offerLoopback = true;
  host->setShowsCursor(false);
  std::mutex m;
  std::vector<double> ms;
  std::string offer;
  std::vector<std::pair<int, std::string>> early;
  std::atomic<bool> answered{false};
  std::atomic<uint64_t> measureFrom{0};
  host->onLocalSdp = [&](const std::string& sdp) { offer = sdp; };
  host->onLocalCandidate = [&](const std::string&, int32_t mline, const std::string& c) {
    std::lock_guard l(m);
    if (answered) receiver.addCandidate(mline, c);
    else early.emplace_back(mline, c);
  };
  receiver.onCandidate = [&](int mline, const std::string& c) { host->addRemoteCandidate("", mline, c); };
  host->onFirstPacket = [&](uint64_t captureNs, uint64_t sentNs) {
    if (measureFrom == 0 || captureNs < measureFrom) return;
    std::lock_guard l(m);
    ms.push_back(double(sentNs - captureNs) / 1e6);
  };
  try {
    host->start(0, 1920, 1080);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: start failed: %s\n", codec.c_str(), e.what());
    return false;
  }
  host->setAnswer(receiver.answer(offer));
  {
    std::lock_guard l(m);
    answered = true;
    for (auto& [mline, c] : early) receiver.addCandidate(mline, c);
  }
  std::atomic<bool> stop{false};
  std::thread painter([&] { animate(stop); });
  std::this_thread::sleep_for(1s);
  measureFrom = MonoClock::nowNs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  painter.join();
  host->close();
  std::vector<double> copy;
  {
    std::lock_guard l(m);
    copy = ms;
  }
  std::printf("%-5s 1920x1080@60  frames %5zu (%.1f/s)  capture->first RTP packet: median %6.2f ms  p95 %6.2f ms  "
              "decoded at receiver %d\n",
              codec.c_str(), copy.size(), double(copy.size()) / seconds, quantile(copy, 0.5), quantile(copy, 0.95),
              receiver.videoFrames());
  return !copy.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!XConnection::open()) {
    std::fprintf(stderr, "no X server: run under tests/env/with-env.sh --x --netns\n");
    return 2;
  }
  bool ok = run("H264", seconds);
  ok = run("H265", seconds) && ok;
  return ok ? 0 : 1;
}
