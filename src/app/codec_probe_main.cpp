// tavrin-codec-probe: the encoder capability probe on its own. Lists the H.264 and HEVC
// encoders of this machine, tries the host's encoder service in its eight configurations and
// prints the report as JSON on standard output.
#include <cstdio>
#include <cstring>

#include "hostcore/codec_probe.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fprintf(help ? stdout : stderr,
                 "usage: tavrin-codec-probe\n"
                 "Tries the video encoders Tavrin Host can use and prints what they produce (JSON).\n");
    return help ? 0 : 2;
  }
  const auto report = tavrin::CodecProbe().run();
  std::printf("%s\n", report.dump(2).c_str());
  return 0;
}
