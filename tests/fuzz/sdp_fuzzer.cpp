// Runs every SDP rewrite on arbitrary text; the first byte picks the options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc/sdp_rewrite.h"

using namespace tavrin::sdp_rewrite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const std::string sdp(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)splitLines(sdp);
  (void)preferCodec(sdp, (options & 1) ? "H265" : "H264");
  (void)opusStereo(sdp, (options & 2) != 0);
  (void)setH264ProfileLevelId(sdp, (options & 4) ? "42e01f" : "640c34");
  return 0;
}
