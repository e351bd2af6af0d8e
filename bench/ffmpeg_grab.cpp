/*
 * Runs ffmpeg as a child process that grabs the screen, encodes it and discards the output, and
 * takes its CPU time and page faults from the kernel when it exits. runFfmpeg measures one whole
 * run, start-up included; ffmpegFramesCost calls it twice in turn and subtracts. A failed spawn,
 * wait or exit status is reported through ok, so check that before using the figures.
 */
#include "ffmpeg_grab.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>

#include "hostcore/mono_clock.h"

extern char** environ;

namespace tavrin::bench {

namespace {
constexpr int kShortRunFrames = 20;
}  // namespace

bool haveFfmpeg() { return std::system("ffmpeg -hide_banner -version > /dev/null 2>&1") == 0; }

FfmpegCost runFfmpeg(const FfmpegGrab& grab) {
  const char* display = std::getenv("DISPLAY");
  const std::string kbps = std::to_string(grab.kbps) + "k";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab",
                                   "-draw_mouse", "0", "-framerate", std::to_string(grab.rate), "-video_size",
                                   std::to_string(grab.width) + "x" + std::to_string(grab.height), "-i",
                                   std::string(display ? display : ":0") + "+0,0", "-frames:v",
                                   std::to_string(grab.frames)};
  // Frame N is stamped N/60 s, so frame 30 lands at 0.5 s whatever the grab rate; passthrough
  // stops ffmpeg dropping or duplicating frames to fit.
  if (grab.rate != 60)
    args.insert(args.end(), {"-vf", "setpts=N/(60*TB)", "-r", "60", "-fps_mode", "passthrough"});
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v",
                                         kbps, "-g", "600", "-bf", "0", "-pix_fmt", "nv12"};
  const std::vector<std::string> hevc = {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v",
                                         kbps, "-pix_fmt", "yuv420p", "-x265-params",
                                         "frame-threads=1:bframes=0:open-gop=0:keyint=600:log-level=error"};
  const auto& enc = grab.codec == VideoCodec::hevc ? hevc : h264;
  args.insert(args.end(), enc.begin(), enc.end());
  args.insert(args.end(), grab.encoderOptions.begin(), grab.encoderOptions.end());
  args.insert(args.end(), {"-f", "null", "-"});
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const uint64_t start = MonoClock::nowNs();
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage u{};
  // wait4 gives the usage of this child alone, where RUSAGE_CHILDREN would add up earlier runs
  // too.
  if (wait4(pid, &status, 0, &u) != pid) return {};
  FfmpegCost c;
  c.wall = double(MonoClock::nowNs() - start) / 1e9;
  c.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  c.minorFaults = u.ru_minflt;
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

FfmpegCost ffmpegFramesCost(const FfmpegGrab& grab) {
  FfmpegGrab longer = grab, shorter = grab;
  // For 300 frames the runs take 320 and 20.
  longer.frames = grab.frames + kShortRunFrames;
  shorter.frames = kShortRunFrames;
  const FfmpegCost a = runFfmpeg(longer);
  const FfmpegCost b = runFfmpeg(shorter);
  FfmpegCost c;
  c.wall = a.wall - b.wall;
  c.cpu = a.cpu - b.cpu;
  c.minorFaults = a.minorFaults - b.minorFaults;
  // Timing noise can leave the longer run no slower; callers divide by wall, so such a result is
  // not ok.
  c.ok = a.ok && b.ok && c.wall > 0;
  return c;
}

}  // namespace tavrin::bench
