/*
 * Draws bytes from OpenSSL's generator and lays sixteen of them out as UUID text; a failed draw
 * throws, so a caller never gets unfilled bytes.
 */
#include "platform/random_id.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tavrin {

std::string secureRandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1)
    throw std::runtime_error("secure random source failed");
  return bytes;
}

std::string randomUuid() {
  std::string b = secureRandomBytes(16);
  // Keeps the low four bits and forces the high four: 0xAB becomes 0x4B.
  b[6] = char((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = char((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uint8_t(b[i]) >> 4];
    out += kHex[uint8_t(b[i]) & 15];
  }
  return out;
}

}  // namespace tavrin
