// Cuts arbitrary bytes into frames as the channel does (in pieces whose sizes the input picks)
// and decodes each body as an envelope; whatever decodes must encode and decode back equal.
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/envelope_codec.h"
#include "transport/framing.h"

using namespace tavrin;

namespace {

// Equal field by field, unknown fields included, floats by value; a NaN a device sent (any bit
// pattern) must come back a NaN, which the message rules' equality (NaN equals nothing) cannot
// tell.
bool sameAfterRoundTrip(const KVLEnvelope& a, const KVLEnvelope& b) {
  using google::protobuf::util::DefaultFieldComparator;
  using google::protobuf::util::MessageDifferencer;
  DefaultFieldComparator floats;
  floats.set_float_comparison(DefaultFieldComparator::EXACT);
  floats.set_treat_nan_as_equal(true);
  MessageDifferencer differencer;
  differencer.set_field_comparator(&floats);
  return differencer.Compare(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)Framing::decode(input);

  FrameBuffer buffer;
  std::string body;
  for (size_t at = 0; at < input.size(); at += piece) {
    buffer.append(input.substr(at, piece));
    for (;;) {
      const auto result = buffer.next(body, 1 << 20);
      if (result != FrameBuffer::Result::frame) break;
      auto envelope = protocol::decodeEnvelope(body);
      if (!envelope) continue;
      const std::string again = protocol::encodeEnvelope(*envelope);
      auto back = protocol::decodeEnvelope(again);
      if (!back || !sameAfterRoundTrip(*envelope, *back)) std::abort();
    }
  }
  return 0;
}
