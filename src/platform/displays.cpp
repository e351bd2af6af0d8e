/*
 * Picks a display from a list and derives the stable UUID that names one. Both lookups return
 * copies, so a result stays valid after the list changes. The UUID depends on nothing but its two
 * inputs and the fixed namespace, so changing those bytes changes the UUIDs of all displays.
 */
#include "platform/displays.h"

#include <openssl/sha.h>

#include <cstdio>

namespace tavrin {

std::optional<DisplayInfo> mainDisplay(const std::vector<DisplayInfo>& displays) {
  for (const auto& d : displays)
    if (d.primary) return d;
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

std::optional<DisplayInfo> findDisplay(const std::vector<DisplayInfo>& displays, uint32_t id) {
  if (id == 0) return mainDisplay(displays);
  for (const auto& d : displays)
    if (d.id == id) return d;
  return std::nullopt;
}

std::string displayUuid(const std::string& outputName, const std::string& edid) {
  // Namespace of our own for display names (a fixed random UUID).
  static const unsigned char kNamespace[16] = {0x5b, 0x1e, 0x6f, 0x0c, 0x93, 0x2a, 0x4d, 0x51,
                                               0x8e, 0x07, 0x3c, 0xd4, 0x61, 0xa9, 0x2f, 0x18};
  std::string input(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
  input += outputName;
  // The zero byte keeps the two parts apart: "AB" with "C" hashes differently from "A" with "BC".
  input += '\0';
  input += edid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // SHA-1 gives 20 bytes and the UUID uses the first 16. The mask keeps the low half: 0xC7 becomes
  // 0x57.
  digest[6] = (digest[6] & 0x0F) | 0x50;  // version 5
  digest[8] = (digest[8] & 0x3F) | 0x80;  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6],
                digest[7], digest[8], digest[9], digest[10], digest[11], digest[12], digest[13],
                digest[14], digest[15]);
  return text;
}

}  // namespace tavrin
