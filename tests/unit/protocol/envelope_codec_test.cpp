#include "protocol/envelope_codec.h"

#include <gtest/gtest.h>

namespace tavrin::protocol {
namespace {

TEST(EnvelopeCodec, HelloVersionFourRoundTrips) {
  KVLEnvelope envelope;
  envelope.mutable_hello()->set_version(4);
  const std::string bytes = encodeEnvelope(envelope);
  EXPECT_EQ(bytes, std::string("\x0A\x02\x08\x04", 4));
  const auto decoded = decodeEnvelope(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->msg_case(), KVLEnvelope::kHello);
  EXPECT_EQ(decoded->hello().version(), 4u);
}

}  // namespace
}  // namespace tavrin::protocol
