// Making system and device text safe for string fields.

#include "protocol/text.h"

#include <random>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "protocol/envelope_codec.h"
#include "protocol/messages.h"
#include "unit/protocol/wire_bytes.h"

namespace tavrin::protocol {
namespace {

using test::bytesFromHex;
using test::hexFromBytes;

struct Utf8Case {
  const char* name;
  const char* input;
  const char* output;
};

// U+FFFD is EF BF BD.
const Utf8Case kCases[] = {
    {"Empty", "", ""},
    {"Ascii", "61 62 63", "61 62 63"},
    {"JapaneseUnchanged", "E7 AB AF E6 9C AB", "E7 AB AF E6 9C AB"},
    {"FourByteUnchanged", "F0 9F 98 80", "F0 9F 98 80"},
    {"NulUnchanged", "61 00 62", "61 00 62"},
    {"LargestScalar", "F4 8F BF BF", "F4 8F BF BF"},
    {"LoneContinuation", "61 80 62", "61 EF BF BD 62"},
    {"InvalidByteFF", "FF", "EF BF BD"},
    {"TruncatedThreeByteIsOneReplacement", "E3 81 61", "EF BF BD 61"},
    {"TruncatedAtEnd", "61 F0 9F 98", "61 EF BF BD"},
    {"OverlongTwoByte", "C0 AF", "EF BF BD EF BF BD"},
    {"OverlongThreeByte", "E0 80 AF", "EF BF BD EF BF BD EF BF BD"},
    {"SurrogateHalf", "ED A0 80", "EF BF BD EF BF BD EF BF BD"},
    {"AboveLargestScalar", "F4 90 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"LeadF5", "F5 80", "EF BF BD EF BF BD"},
    {"BadByteDoesNotSwallowNextLead", "E3 E7 AB AF", "EF BF BD E7 AB AF"},
};

class ValidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ValidUtf8, ReplacesEachMaximalBadSubpart) {
  const std::string out = validUtf8(bytesFromHex(GetParam().input));
  EXPECT_EQ(hexFromBytes(out), GetParam().output);
  EXPECT_TRUE(isValidUtf8(out));
  EXPECT_EQ(isValidUtf8(bytesFromHex(GetParam().input)),
            std::string(GetParam().input) == GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidUtf8, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the bytes, the result goes into a string field that the decoder accepts, and the
// validator agrees with the decoder's on the raw bytes.
TEST(ValidUtf8Agreement, MatchesTheDecodersRuleOnArbitraryBytes) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> length(0, 12);
  // Bias towards the bytes that matter: leads, continuations and the invalid ones.
  const unsigned char kPool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5,
                                 0xFF};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kPool) - 1);
  google::protobuf::LogSilencer quiet;  // encoding invalid text is done on purpose here
  for (int round = 0; round < 20000; ++round) {
    std::string raw;
    for (int i = length(random); i > 0; --i) raw.push_back(static_cast<char>(kPool[pick(random)]));

    KVLText text;
    text.set_text(raw);
    KVLText parsed;
    const bool decoderAccepts = decodeInto(parsed, encodeMessage(text));
    ASSERT_EQ(isValidUtf8(raw), decoderAccepts) << hexFromBytes(raw);

    text.set_text(validUtf8(raw));
    ASSERT_TRUE(decodeInto(parsed, encodeMessage(text))) << hexFromBytes(raw);
    if (decoderAccepts) ASSERT_EQ(text.text(), raw);
  }
}

}  // namespace
}  // namespace tavrin::protocol
