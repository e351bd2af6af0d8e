// Capture, colour conversion and encoding at 1920x1080 and 2560x1440, H.264 and HEVC (software
// encoders unless a VA-API render node works), beside ffmpeg's x11grab with the same encoder
// settings on the same screen and the same moving content. Needs an X server of at least
// 2560x1440, e.g.:
//
//   TAVRIN_XVFB_SCREEN=2560x1440x24 tests/env/with-env.sh --x -- build/bench/capture_bench [frames] [rounds]
//   TAVRIN_XVFB_SCREEN=2560x1440x24 tests/env/with-env.sh --x -- build/bench/capture_bench threads [frames]
//
// While anything is measured, a second X connection keeps drawing rectangles on the screen.
// Per frame:  grab (xcb-shm), conversion and encoding one after another on one thread, from the
//             grab to the encoded access unit; p50 / p95 and the mean.
// Sustained:  as in the host, grab and conversion on one thread and the encoder on another,
//             handing one frame over at a time, unpaced; encoded frames per second of wall time.
// Cores@N:    the same two stages paced at N frames a second; CPU time / wall time, CPU time
//             per encoded frame, and the minor page faults per frame of that run (the process's,
//             as getrusage counts them). N is 60 where both sides sustain more than that; where
//             either does not (libx265 at 1440p, or on few cores), both are paced at nine tenths
//             of the slower side's sustained rate, so that the cores compare the same frames a
//             second: paced at a rate it cannot hold, a side's cores follow the frames it
//             manages, and the faster encoder would read as the costlier one.
//             The process runs with the host's heap settings (useStreamingAllocatorSettings), and
//             the grabbing side keeps the newest picture as the stream does for its repeats.
// ffmpeg:     "ffmpeg -f x11grab ... -f null -" (when ffmpeg is installed): its per-frame time is
//             its wall time per frame run unpaced (it grabs, converts and encodes one frame after
//             another), its sustained rate the inverse, its cores the CPU / wall of a run at
//             -framerate N and its faults per frame those of that run. Each figure is taken as the difference between a long and a short
//             run, so the start-up of the process and the encoder count for neither side. In the
//             unpaced runs the frames are stamped 1/60 s apart and the encoder is told 60 fps, as
//             ours is: an encoder told the grab rate (1000 fps) gives each frame a sixtieth of the
//             bits, and x265 then spends about 40 % less time per frame.
// Rounds:     each row is measured `rounds` times (3 unless given), ours and ffmpeg's in turn;
//             the row shows the median of each figure and of the per-round ratios. One pair of
//             ffmpeg runs varies by about a tenth from one round to the next on an idle machine.
// "threads": per-frame conversion and encoding times and CPU per frame for 1, 2, 4 and 8
//            threads with the process held to 2, 4 and 8 cores: the measurements behind
//            hostcore/thread_budget.

#include <sched.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_grab.h"
#include "hostcore/allocator_settings.h"
#include "hostcore/encoder_service.h"
#include "hostcore/frame_converter.h"
#include "hostcore/frame_pacer.h"
#include "hostcore/mono_clock.h"
#include "hostcore/thread_budget.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_screen_grabber.h"

using namespace tavrin;
using bench::FfmpegCost;
using bench::FfmpegGrab;

namespace {

struct Stats {
  std::vector<double> ms;
  void add(uint64_t ns) { ms.push_back(double(ns) / 1e6); }
  double quantile(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))];
  }
  double mean() const { return ms.empty() ? 0 : std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size()); }
};

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Keeps drawing rectangles on the root window from its own connection and thread.
class Scribbler {
 public:
  Scribbler() : conn_(XConnection::open()) {
    if (!conn_) return;
    gc_ = xcb_generate_id(conn_->get());
    xcb_create_gc(conn_->get(), gc_, conn_->root(), 0, nullptr);
    background();
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int i = 0; i < 6; ++i)
          rect(int(rng_() % uint32_t(width())), int(rng_() % uint32_t(height())), 40 + int(rng_() % 200),
               20 + int(rng_() % 120), rng_());
        sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Scribbler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return conn_ != nullptr; }
  int width() const { return conn_->screen()->width_in_pixels; }
  int height() const { return conn_->screen()->height_in_pixels; }

 private:
  // Flat tiles with a band of fine detail.
  void background() {
    for (int y = 0; y < height(); y += 64)
      for (int x = 0; x < width(); x += 64) rect(x, y, 64, 64, rng_());
    for (int y = 0; y < 200; y += 4)
      for (int x = 0; x < width(); x += 4) rect(x, y + 100, 3, 3, rng_());
    sync();
  }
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
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Size {
  int w, h, kbps;
};

// Frames run before each measurement: the encoder opens and the picture pool fills.
constexpr int kWarmUpFrames = 10;

// Grab, convert and encode one after another.
Stats serialFrames(ScreenGrabber& grabber, VideoCodec codec, Size size, int frames, std::string& backend) {
  FrameConverter converter;
  EncoderService encoder(codec, size.w, size.h, 60, size.kbps);
  Stats total;
  uint64_t encodedAt = 0;
  encoder.onEncoded = [&](const EncoderService::EncodedFrame& f) { encodedAt = f.encodedNs; };
  for (int i = -kWarmUpFrames; i < frames; ++i) {
    const uint64_t t0 = MonoClock::nowNs();
    auto image = grabber.grab();
    auto yuv = image ? converter.convert(*image, size.w, size.h, encoder.inputLayout()) : nullptr;
    if (!yuv) return {};
    encodedAt = 0;
    encoder.encode(yuv, int64_t(t0), {uint32_t(i + kWarmUpFrames), t0, 0, 0});
    if (i >= 0) total.add((encodedAt ? encodedAt : MonoClock::nowNs()) - t0);
  }
  backend = encoder.backendName();
  return total;
}

struct StageFigures {
  double fps = 0, cores = 0, cpuMsPerFrame = 0, faultsPerFrame = 0;
};

// Grab and conversion here, encoding on a second thread, one frame handed over at a time;
// paced on deadlines `rate` a second apart, or unpaced when `rate` is 0. The first frames open the encoder and fill the picture
// pool; they are left out, as the start of ffmpeg is from its figures.
StageFigures twoStages(ScreenGrabber& grabber, VideoCodec codec, Size size, int frames, int rate) {
  const bool paced = rate > 0;
  FrameConverter converter;
  EncoderService encoder(codec, size.w, size.h, 60, size.kbps);
  std::mutex m;
  std::condition_variable cv;
  YuvFramePtr slot;
  bool done = false;
  std::atomic<int> encoded{0};
  encoder.onEncoded = [&](const EncoderService::EncodedFrame&) { ++encoded; };
  std::thread encoding([&] {
    for (uint32_t n = 0;; ++n) {
      YuvFramePtr frame;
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
  FramePacer pacer;
  pacer.restart(std::chrono::steady_clock::now(), std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1)));
  YuvFramePtr newest;  // the stream keeps its newest picture for repeats
  double cpu0 = 0;
  long faults0 = 0;
  uint64_t start = 0;
  int encoded0 = 0;
  for (int i = -kWarmUpFrames; i < frames; ++i) {
    if (i == 0) {
      cpu0 = cpuSeconds(RUSAGE_SELF);
      faults0 = minorFaults();
      start = MonoClock::nowNs();
      encoded0 = encoded;
    }
    if (paced) std::this_thread::sleep_until(pacer.due());
    auto image = grabber.grab();
    newest = image ? converter.convert(*image, size.w, size.h, encoder.inputLayout()) : nullptr;
    std::unique_lock l(m);
    cv.wait(l, [&] { return !slot; });
    slot = newest;
    cv.notify_all();
    l.unlock();
    if (paced) pacer.next(std::chrono::steady_clock::now());
  }
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return !slot; });
    done = true;
    cv.notify_all();
  }
  encoding.join();
  const double wall = double(MonoClock::nowNs() - start) / 1e9;
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  const long faults = minorFaults() - faults0;
  encoder.invalidate();
  const int encodedFrames = std::max(1, encoded - encoded0);
  return {double(encodedFrames) / wall, cpu / wall, cpu * 1000 / encodedFrames, double(faults) / frames};
}

// ---- ffmpeg -------------------------------------------------------------------------------

struct Theirs {
  double frameMs = 0, fps = 0, cores = 0, cpuMs = 0, faultsPerFrame = 0;
  bool ok = false;
};

// ffmpeg's unpaced figures.
Theirs ffmpegUnpaced(VideoCodec codec, Size size, int frames) {
  const FfmpegCost fast = bench::ffmpegFramesCost({codec, size.w, size.h, size.kbps, frames, 1000, {}});
  Theirs t;
  if (!fast.ok) return t;
  t.frameMs = fast.wall * 1000 / frames;
  t.fps = frames / fast.wall;
  t.ok = true;
  return t;
}

// Adds ffmpeg's figures of a run paced at `rate` frames a second to `t`.
void ffmpegPaced(VideoCodec codec, Size size, int frames, int rate, Theirs& t) {
  const FfmpegCost paced = bench::ffmpegFramesCost({codec, size.w, size.h, size.kbps, frames, rate, {}});
  t.ok = paced.ok;
  t.cores = paced.cpu / paced.wall;
  t.cpuMs = paced.cpu * 1000 / frames;
  t.faultsPerFrame = double(paced.minorFaults) / frames;
}

// The rate both sides are paced at for the cores: 60, or nine tenths of the slower side's
// sustained rate where either side cannot hold 60.
int pacedRate(double oursFps, double theirsFps) {
  const double slower = theirsFps > 0 ? std::min(oursFps, theirsFps) : oursFps;
  return slower > 60 ? 60 : std::clamp(int(0.9 * slower), 1, 60);
}

// ---- the thread table ------------------------------------------------------------------------

// Holds this thread (and the threads it starts) to the first `n` cores of `all`.
bool holdToCores(const cpu_set_t& set, int n) {
  if (CPU_COUNT(&set) < n) return false;
  cpu_set_t want;
  CPU_ZERO(&want);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &want);
      ++taken;
    }
  return sched_setaffinity(0, sizeof want, &want) == 0;
}

// p50 milliseconds per frame and CPU milliseconds per frame of `step`, run `frames` times.
template <typename F>
std::pair<double, double> perFrame(int frames, F&& step) {
  for (int i = 0; i < 5; ++i) step(i);  // warm-up: thread pools start
  Stats s;
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  for (int i = 0; i < frames; ++i) {
    const uint64_t t0 = MonoClock::nowNs();
    step(i);
    s.add(MonoClock::nowNs() - t0);
  }
  return {s.quantile(0.5), (cpuSeconds(RUSAGE_SELF) - cpu0) * 1000 / frames};
}

int threadTable(ScreenGrabber& grabber, const std::vector<Size>& sizes, int frames) {
  const int available = usableCores();
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::printf("per frame p50 ms / CPU ms per frame; process held to the first N cores\n");
  std::printf("%-5s %-9s %-8s | %-17s | %-17s | %-17s | %-17s\n", "cores", "stage", "size", "1 thread", "2 threads",
              "4 threads", "8 threads");
  for (int cores : {2, 4, 8}) {
    if (cores > available) {
      std::printf("%d cores: skipped, this process may use %d\n", cores, available);
      continue;
    }
    for (const Size& size : sizes) {
      if (!grabber.setArea({0, 0, size.w, size.h})) return 1;
      // Pictures to encode in each encoder's layout, grabbed before the process is held to fewer
      // cores.
      std::vector<YuvFramePtr> nv12, i420;
      {
        FrameConverter converter(8);
        for (int i = 0; i < 30; ++i) {
          auto image = grabber.grab();
          if (!image) continue;
          if (auto f = converter.convert(*image, size.w, size.h, PixelLayout::nv12)) nv12.push_back(f);
          if (auto f = converter.convert(*image, size.w, size.h, PixelLayout::i420)) i420.push_back(f);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      auto image = grabber.grab();
      if (!image || nv12.empty() || i420.empty()) return 1;
      if (!holdToCores(all, cores)) return 1;
      const char* names[] = {"convert", "x264", "x265"};
      for (int stage = 0; stage < 3; ++stage) {
        std::printf("%-5d %-9s %4dx%-4d", cores, names[stage], size.w, size.h);
        for (int threads : {1, 2, 4, 8}) {
          std::pair<double, double> r;
          if (stage == 0) {
            FrameConverter converter(threads);
            r = perFrame(frames, [&](int) { converter.convert(*image, size.w, size.h); });
          } else {
            EncoderService::Options options;
            options.allowHardware = false;
            options.threads = threads;
            EncoderService encoder(stage == 1 ? VideoCodec::h264 : VideoCodec::hevc, size.w, size.h, 60, size.kbps,
                                   options);
            const auto& pictures = encoder.inputLayout() == PixelLayout::i420 ? i420 : nv12;
            r = perFrame(frames, [&](int i) {
              encoder.encode(pictures[size_t(i) % pictures.size()], int64_t(MonoClock::nowNs()), {});
            });
          }
          std::printf(" | %7.2f / %7.2f", r.first, r.second);
          std::fflush(stdout);
        }
        std::printf("\n");
      }
      sched_setaffinity(0, sizeof all, &all);
    }
  }
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One table row: `rounds` rounds of our figures and ffmpeg's in turn. False when grabbing or
// conversion fails.
bool measureRow(ScreenGrabber& grabber, VideoCodec codec, Size size, int frames, int rounds, bool ffmpeg) {
  Stats all;
  std::string backend;
  std::vector<double> fps, cores, cpuMs, faults, theirMs, theirFps, theirCores, theirCpuMs, theirFaults, frameRatio,
      fpsRatio;
  std::vector<int> rates;
  for (int round = 0; round < rounds; ++round) {
    Stats serial = serialFrames(grabber, codec, size, frames, backend);
    if (serial.ms.empty()) return false;
    all.ms.insert(all.ms.end(), serial.ms.begin(), serial.ms.end());
    fps.push_back(twoStages(grabber, codec, size, frames, 0).fps);
    Theirs theirs = ffmpeg ? ffmpegUnpaced(codec, size, frames) : Theirs{};
    const int rate = pacedRate(fps.back(), theirs.ok ? theirs.fps : 0);
    rates.push_back(rate);
    const StageFigures paced = twoStages(grabber, codec, size, std::min(frames, 300), rate);
    cores.push_back(paced.cores);
    cpuMs.push_back(paced.cpuMsPerFrame);
    faults.push_back(paced.faultsPerFrame);
    if (theirs.ok) ffmpegPaced(codec, size, frames, rate, theirs);
    if (!theirs.ok) continue;
    theirMs.push_back(theirs.frameMs);
    theirFps.push_back(theirs.fps);
    theirCores.push_back(theirs.cores);
    theirCpuMs.push_back(theirs.cpuMs);
    theirFaults.push_back(theirs.faultsPerFrame);
    frameRatio.push_back(serial.mean() / theirs.frameMs);
    fpsRatio.push_back(fps.back() / theirs.fps);
  }
  // The paced rate: one figure, or the range the rounds used.
  const auto [least, most] = std::minmax_element(rates.begin(), rates.end());
  const std::string pacedAt =
      *least == *most ? std::to_string(*least) : std::to_string(*least) + "-" + std::to_string(*most);
  std::printf("%4dx%-4d %-5s %-8s | %6.2f /%6.2f /%6.2f   |", size.w, size.h, videoCodecName(codec), backend.c_str(),
              all.quantile(0.5), all.quantile(0.95), all.mean());
  if (!theirMs.empty()) {
    std::printf(" %5.1f vs %5.1f (x%4.2f) | %-5s | %4.2f vs %4.2f | %5.1f vs %5.1f | %6.1f vs %6.1f | %6.2f (x%4.2f)\n",
                median(fps), median(theirFps), median(fpsRatio), pacedAt.c_str(), median(cores), median(theirCores),
                median(cpuMs), median(theirCpuMs), median(faults), median(theirFaults), median(theirMs),
                median(frameRatio));
  } else {
    std::printf(" %5.1f                  | %-5s | %4.2f         | %5.1f          | %6.1f           | -\n",
                median(fps), pacedAt.c_str(), median(cores), median(cpuMs), median(faults));
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  useStreamingAllocatorSettings();
  const bool threads = argc > 1 && std::string(argv[1]) == "threads";
  const int frames = argc > 1 + int(threads) ? std::max(30, std::atoi(argv[1 + int(threads)])) : 300;
  const int rounds = argc > 2 && !threads ? std::max(1, std::atoi(argv[2])) : 3;
  Scribbler scribbler;
  auto grabber = XScreenGrabber::open();
  if (!scribbler.ok() || !grabber) {
    std::fprintf(stderr, "capture_bench: no X server with MIT-SHM, DAMAGE and XFixes (set DISPLAY)\n");
    return 1;
  }
  std::vector<Size> sizes;
  for (Size s : {Size{1920, 1080, 10000}, Size{2560, 1440, 16000}}) {
    if (s.w <= scribbler.width() && s.h <= scribbler.height()) sizes.push_back(s);
    else std::printf("%dx%d: skipped, the screen is %dx%d\n", s.w, s.h, scribbler.width(), scribbler.height());
  }
  if (threads) return threadTable(*grabber, sizes, frames);

  const bool ffmpeg = bench::haveFfmpeg();
  if (!ffmpeg) std::printf("ffmpeg is not installed: its columns stay empty\n");
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("%d frames per figure, median of %d rounds, %d usable cores, load average %.1f\n", frames, rounds,
              usableCores(), load[0]);
  std::printf("%-9s %-5s %-8s | %-23s | %-22s | %-5s | %-12s | %-14s | %-16s | %s\n", "size", "codec", "encoder",
              "per frame p50/p95/mean ms", "sustained fps", "N fps", "cores@N", "CPU ms/frame@N", "faults/frame@N",
              "ffmpeg per frame ms (ratio)");
  for (const Size& size : sizes) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
      if (!grabber->setArea({0, 0, size.w, size.h})) {
        std::fprintf(stderr, "capture_bench: cannot grab %dx%d\n", size.w, size.h);
        return 1;
      }
      if (!measureRow(*grabber, codec, size, frames, rounds, ffmpeg)) {
        std::fprintf(stderr, "capture_bench: grab or conversion failed\n");
        return 1;
      }
    }
  }
  return 0;
}
