#pragma once
// ffmpeg's screen grab (x11grab) and software encoder run as a child process on the screen of
// $DISPLAY, for the benchmarks that put our figures beside it: the same grab, conversion and
// encoder settings as the host's, the output thrown away.

#include <string>
#include <vector>

#include "hostcore/encoder_service.h"

namespace tavrin::bench {

struct FfmpegGrab {
  VideoCodec codec = VideoCodec::h264;
  int width = 0, height = 0;  // grabbed from the top-left corner of the screen
  int kbps = 0;
  int frames = 0;
  // Grabs a second. At any other rate the frames are stamped 1/60 s apart and the encoder is
  // told 60 fps, as ours is (an encoder told the grab rate gives each frame less of the rate).
  int rate = 60;
  std::vector<std::string> encoderOptions;  // added after the codec's own (e.g. a profile)
};

// What one run cost the child: wall and CPU seconds, minor page faults.
struct FfmpegCost {
  double wall = 0, cpu = 0;
  long minorFaults = 0;
  bool ok = false;
};

bool haveFfmpeg();
FfmpegCost runFfmpeg(const FfmpegGrab& grab);
// The cost of `grab.frames` frames alone: a run of that many frames more than a short one, less
// the short one, so that the start of the process and the encoder count for neither side.
FfmpegCost ffmpegFramesCost(const FfmpegGrab& grab);

}  // namespace tavrin::bench
