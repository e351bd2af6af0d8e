/*
 * Checks both Base64 alphabets in both directions, and that each decoder is strict about its own
 * form.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Base64, StandardAndUrlSafeRoundTrips) {
  struct Case {
    std::string bytes, standard, urlSafe;
  };
  // Sixteen bytes are five groups of three and one left over: 20 characters, then two more, padded
  // only in the standard form.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string(16, '\xff'), "/////////////////////w==", "_____________________w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.standard);
    EXPECT_EQ(base64::encodeUrlSafe(c.bytes), c.urlSafe);
    EXPECT_EQ(base64::decode(c.standard), c.bytes);
    EXPECT_EQ(base64::decodeUrlSafe(c.urlSafe), c.bytes);
  }
}

TEST(Base64, RejectsMalformedText) {
  // "Zh==" is refused because its unused low bits are not zero.
  for (const char* bad : {"Zg=", "Zh==", "Z===", "Zm9v!", "-_-_"})
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zh"})
    EXPECT_FALSE(base64::decodeUrlSafe(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tavrin
