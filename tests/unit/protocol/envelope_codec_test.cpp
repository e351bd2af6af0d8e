// Decoding and encoding rules of the envelope and its payloads: case selection, merging, retained
// fields the schema does not define, open enumerations, UTF-8, malformed input and nesting.

#include "protocol/envelope_codec.h"

#include <string>

#include <gtest/gtest.h>

#include "unit/protocol/wire_bytes.h"

namespace tavrin::protocol {
namespace {

using test::bytesFromHex;
using test::hexFromBytes;

std::string roundTripHex(const std::string& inputHex) {
  const auto envelope = decodeEnvelope(bytesFromHex(inputHex));
  if (!envelope) return "decode failed";
  return hexFromBytes(encodeEnvelope(*envelope));
}

TEST(EnvelopeCases, EmptyInputGivesNoCaseAndEncodesToNothing) {
  const auto envelope = decodeEnvelope("");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->msg_case(), KVLEnvelope::MSG_NOT_SET);
  EXPECT_EQ(encodeEnvelope(*envelope), "");
}

TEST(EnvelopeCases, LastCaseWins) {
  // hello (version 4), then ping (client_time_ns 5)
  const auto envelope = decodeEnvelope(bytesFromHex("0A 02 08 04 F2 01 02 08 05"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->msg_case(), KVLEnvelope::kPing);
  EXPECT_EQ(envelope->ping().client_time_ns(), 5u);
  EXPECT_FALSE(envelope->has_hello());
  EXPECT_EQ(hexFromBytes(encodeEnvelope(*envelope)), "F2 01 02 08 05");
}

TEST(EnvelopeCases, SameCaseMergesIntoTheSelectedPayload) {
  // hello {version 4, device_name "a", unknown 2: 1}, then hello {version 5, unknown 2: 2}
  const auto envelope =
      decodeEnvelope(bytesFromHex("0A 07 08 04 1A 01 61 10 01  0A 04 08 05 10 02"));
  ASSERT_TRUE(envelope);
  ASSERT_EQ(envelope->msg_case(), KVLEnvelope::kHello);
  EXPECT_EQ(envelope->hello().version(), 5u);
  EXPECT_EQ(envelope->hello().device_name(), "a");
  EXPECT_EQ(hexFromBytes(unknownFieldBytes(envelope->hello())), "10 01 10 02");

  // Repeated fields append.
  const auto ack = decodeEnvelope(bytesFromHex("12 03 22 01 61  12 03 22 01 62"));
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->hello_ack().addresses_size(), 2);
  EXPECT_EQ(ack->hello_ack().addresses(0), "a");
  EXPECT_EQ(ack->hello_ack().addresses(1), "b");
}

TEST(EnvelopeCases, ASelectedCaseIsWrittenEvenWhenItsPayloadIsAllDefaults) {
  KVLEnvelope envelope;
  envelope.mutable_hello()->set_version(0);  // change in place that leaves every field at default
  EXPECT_EQ(envelope.msg_case(), KVLEnvelope::kHello);
  EXPECT_EQ(hexFromBytes(encodeEnvelope(envelope)), "0A 00");

  const auto decoded = decodeEnvelope(bytesFromHex("0A 00"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->msg_case(), KVLEnvelope::kHello);
}

TEST(EnvelopeCases, ReadingAnotherCaseLeavesTheSelectionAndWritingItReplacesIt) {
  KVLEnvelope envelope;
  envelope.mutable_ping()->set_client_time_ns(9);
  EXPECT_EQ(envelope.hello().version(), 0u);
  EXPECT_EQ(envelope.msg_case(), KVLEnvelope::kPing);

  envelope.mutable_hello()->set_version(4);
  EXPECT_EQ(envelope.msg_case(), KVLEnvelope::kHello);
  EXPECT_FALSE(envelope.has_ping());
  EXPECT_EQ(hexFromBytes(encodeEnvelope(envelope)), "0A 02 08 04");

  envelope.clear_msg();
  EXPECT_EQ(encodeEnvelope(envelope), "");
}

// Fields the schema does not define are kept in arrival order and written after the known fields.
struct RetainedCase {
  const char* name;
  const char* input;
  const char* reencoded;
  KVLEnvelopeCase selected;
};

const RetainedCase kRetained[] = {
    {"UnlistedNumber8", "40 01", "40 01", KVLEnvelope::MSG_NOT_SET},
    {"UnlistedNumber100BeforeCase", "A2 06 01 7A 0A 02 08 04", "0A 02 08 04 A2 06 01 7A",
     KVLEnvelope::kHello},
    {"ArrivalOrderKeptAroundCase", "A2 06 01 7A 0A 02 08 04 40 01", "0A 02 08 04 A2 06 01 7A 40 01",
     KVLEnvelope::kHello},
    {"CaseNumberAsVarint", "08 05", "08 05", KVLEnvelope::MSG_NOT_SET},
    {"CaseNumberAsVarintBesideRealCase", "08 05 F2 01 00", "F2 01 00 08 05", KVLEnvelope::kPing},
    {"Fixed32AndFixed64", "45 01 02 03 04 49 01 02 03 04 05 06 07 08",
     "45 01 02 03 04 49 01 02 03 04 05 06 07 08", KVLEnvelope::MSG_NOT_SET},
    {"GroupKeptWhole", "43 08 01 12 01 61 44", "43 08 01 12 01 61 44", KVLEnvelope::MSG_NOT_SET},
    {"InvalidUtf8InUnknownFieldIsJustBytes", "42 01 FF", "42 01 FF", KVLEnvelope::MSG_NOT_SET},
    // Inside payloads: Hello's reserved number 2; a known number with a foreign wire type.
    {"HelloReservedNumber2", "0A 04 10 07 08 04", "0A 04 08 04 10 07", KVLEnvelope::kHello},
    {"HelloVersionAsLengthDelimited", "0A 03 0A 01 78", "0A 03 0A 01 78", KVLEnvelope::kHello},
    {"HelloVersionAsGroup", "0A 02 0B 0C", "0A 02 0B 0C", KVLEnvelope::kHello},
    {"MouseMoveFloatAsVarint", "A2 01 02 10 01", "A2 01 02 10 01", KVLEnvelope::kMouseMove},
    {"KeyLabelElementKeepsItsOwn", "CA 01 06 22 04 08 01 50 02", "CA 01 06 22 04 08 01 50 02",
     KVLEnvelope::kKeyMap},
};

class EnvelopeRetained : public ::testing::TestWithParam<RetainedCase> {};

TEST_P(EnvelopeRetained, KeptAndWrittenAfterKnownFields) {
  const auto envelope = decodeEnvelope(bytesFromHex(GetParam().input));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->msg_case(), GetParam().selected);
  EXPECT_EQ(hexFromBytes(encodeEnvelope(*envelope)), GetParam().reencoded);
}

INSTANTIATE_TEST_SUITE_P(Fields, EnvelopeRetained, ::testing::ValuesIn(kRetained),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnvelopeRetainedFields, ForeignWireTypeLeavesTheKnownFieldAlone) {
  const auto envelope = decodeEnvelope(bytesFromHex("0A 05 08 04 0A 01 78"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->hello().version(), 4u);
  EXPECT_EQ(hexFromBytes(unknownFieldBytes(envelope->hello())), "0A 01 78");
}

TEST(EnvelopeRetainedFields, KnownFieldsSetAfterDecodeStillComeFirst) {
  auto envelope = decodeEnvelope(bytesFromHex("40 01"));
  ASSERT_TRUE(envelope);
  envelope->mutable_hello()->set_version(4);
  EXPECT_EQ(hexFromBytes(encodeEnvelope(*envelope)), "0A 02 08 04 40 01");
}

TEST(EnvelopeRetainedFields, DroppedWhenNotRetained) {
  KVLEnvelope envelope;
  ASSERT_TRUE(decodeInto(envelope, bytesFromHex("40 01 0A 04 08 04 10 07"),
                         {.nestingLimit = kNestingLimit, .retainUnknownFields = false}));
  EXPECT_EQ(hexFromBytes(encodeEnvelope(envelope)), "0A 02 08 04");
}

// libprotobuf keeps a retained field as its parsed value, not its original bytes, so a value
// written in a longer form than needed comes back in the shortest form.
TEST(EnvelopeRetainedFields, OverlongVarintComesBackInShortForm) {
  EXPECT_EQ(roundTripHex("40 81 00"), "40 01");
  EXPECT_EQ(roundTripHex("43 08 81 80 00 44"), "43 08 01 44");
}

TEST(EnvelopeEnums, NegativeNumbersTakeTenBytes) {
  KVLHelloAck ack;
  ack.set_status(static_cast<KVLHelloAckStatus>(-1));
  EXPECT_EQ(hexFromBytes(encodeMessage(ack)), "08 FF FF FF FF FF FF FF FF FF 01");

  KVLHelloAck decoded;
  ASSERT_TRUE(decodeInto(decoded, encodeMessage(ack)));
  EXPECT_EQ(static_cast<int>(decoded.status()), -1);
}

TEST(EnvelopeEnums, LowThirtyTwoBitsAreTheNumber) {
  // A 5-byte varint 0xFFFFFFFF reads as -1 and is written back in the ten-byte form.
  EXPECT_EQ(roundTripHex("12 06 08 FF FF FF FF 0F"), "12 0B 08 FF FF FF FF FF FF FF FF FF 01");
  // 2^32 + 3 reads as 3.
  const auto envelope = decodeEnvelope(bytesFromHex("12 06 08 83 80 80 80 10"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(static_cast<int>(envelope->hello_ack().status()), 3);
  // An unnamed positive number survives unchanged.
  EXPECT_EQ(roundTripHex("52 02 18 09"), "52 02 18 09");
}

TEST(EnvelopeMalformed, WholeDecodeFails) {
  const char* const kBad[] = {
      "0A 05 08 04",                    // length runs past the end
      "0A 02 08",                       // payload's varint cut short
      "08",                             // varint missing
      "08 80 80 80 80 80 80 80 80 80 80 01",  // varint longer than ten bytes
      "00 00",                          // field number 0
      "0E",                             // wire type 6
      "0F",                             // wire type 7
      "44",                             // group end without start
      "43 08 01",                       // group without end
      "43 4C",                          // group ended under another number
      "45 01 02",                       // fixed32 cut short
      "0A 03 1A 01 FF",                 // Hello.device_name not UTF-8
      "CA 01 05 22 03 12 01 C0",        // KeyLabel.normal inside KeyMap not UTF-8
      "CA 02 04 0A 02 ED A0",           // Clipboard.text: surrogate half
  };
  for (const char* hex : kBad) {
    EXPECT_FALSE(decodeEnvelope(bytesFromHex(hex))) << hex;
  }
}

TEST(EnvelopeMalformed, InvalidUtf8AnywhereFailsEvenAfterAValidCase) {
  EXPECT_FALSE(decodeEnvelope(bytesFromHex("F2 01 00 0A 03 1A 01 FF")));
  // Bytes fields take any octets.
  EXPECT_TRUE(decodeEnvelope(bytesFromHex("22 03 0A 01 FF")));
}

std::string nestedGroups(int levels) {
  std::string bytes;
  for (int i = 0; i < levels; ++i) bytes.push_back('\x43');  // field 8, group start
  for (int i = 0; i < levels; ++i) bytes.push_back('\x44');  // field 8, group end
  return bytes;
}

std::string lengthDelimited(const std::string& key, const std::string& value) {
  std::string out = key;
  size_t length = value.size();
  do {
    char byte = static_cast<char>(length & 0x7F);
    length >>= 7;
    if (length != 0) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (length != 0);
  return out + value;
}

TEST(EnvelopeNesting, HundredLevelsParseAndHundredOneFail) {
  EXPECT_TRUE(decodeEnvelope(nestedGroups(100)));
  EXPECT_FALSE(decodeEnvelope(nestedGroups(101)));
}

TEST(EnvelopeNesting, PayloadAndListElementEachCountOneLevel) {
  const std::string helloKey = "\x0A";          // envelope field 1
  const std::string keyMapKey = "\xCA\x01";     // envelope field 25
  const std::string keysKey = "\x22";           // KeyMap field 4
  EXPECT_TRUE(decodeEnvelope(lengthDelimited(helloKey, nestedGroups(99))));
  EXPECT_FALSE(decodeEnvelope(lengthDelimited(helloKey, nestedGroups(100))));
  EXPECT_TRUE(decodeEnvelope(lengthDelimited(keyMapKey, lengthDelimited(keysKey, nestedGroups(98)))));
  EXPECT_FALSE(decodeEnvelope(lengthDelimited(keyMapKey, lengthDelimited(keysKey, nestedGroups(99)))));
}

TEST(EnvelopeNesting, LimitIsAnOption) {
  KVLEnvelope envelope;
  EXPECT_TRUE(decodeInto(envelope, nestedGroups(3), {.nestingLimit = 3}));
  EXPECT_FALSE(decodeInto(envelope, nestedGroups(4), {.nestingLimit = 3}));
}

TEST(EnvelopeDecodeInto, MergesIntoExistingContent) {
  KVLEnvelope envelope;
  envelope.mutable_hello()->set_device_name("kept");
  ASSERT_TRUE(decodeInto(envelope, bytesFromHex("0A 02 08 04 40 01")));
  EXPECT_EQ(envelope.hello().device_name(), "kept");
  EXPECT_EQ(envelope.hello().version(), 4u);
  ASSERT_TRUE(decodeInto(envelope, bytesFromHex("48 02")));
  EXPECT_EQ(hexFromBytes(unknownFieldBytes(envelope)), "40 01 48 02");
}

}  // namespace
}  // namespace tavrin::protocol
