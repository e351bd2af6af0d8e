// Decodes arbitrary bytes as each layout of the legacy wire format; the first byte picks the
// layout. A malformed payload may only end in the format's own error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hostcore/legacy_wire.h"

using namespace tavrin::legacy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> payload(data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0: (void)Hello::decode(payload); break;
      case 1: (void)Viewport::decode(payload); break;
      case 2: (void)StreamConfig::decode(payload); break;
      case 3: {
        ByteReader reader(payload);
        (void)VideoFrameHeader::decode(reader);
        (void)reader.rest();
        break;
      }
      default: {
        ByteReader reader(payload);
        while (reader.remaining() > 0) (void)reader.shortString();
        break;
      }
    }
  } catch (const WireError&) {
  }
  return 0;
}
