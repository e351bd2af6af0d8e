/*
 * Encodes bytes as Base64 text and decodes it again. One encoder and one decoder take the alphabet
 * and the padding rule as arguments, and the public functions just pass their pair. The encoder
 * turns three bytes into four characters of 6 bits each; the decoder gathers 6 bits per character
 * and emits a byte once 8 are there.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace tavrin::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. One byte gives two characters, two bytes give three:
    // "M" (0x4D) yields the indexes 19 and 16, so "TQ", then "==" when padded.
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> decodeWith(std::string_view text, std::string_view alphabet,
                                      bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) table[uint8_t(alphabet[i])] = int(i);
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++padding;
    }
  }
  // A single character beyond the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Used bits are not cleared; they shift out at the top. At most 6 unread bits wait here, so 32
    // bits are enough.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encodeWith(bytes, kStandard, true); }
std::optional<std::string> decode(std::string_view text) {
  return decodeWith(text, kStandard, true);
}
std::string encodeUrlSafe(std::string_view bytes) { return encodeWith(bytes, kUrlSafe, false); }
std::optional<std::string> decodeUrlSafe(std::string_view text) {
  return decodeWith(text, kUrlSafe, false);
}

}  // namespace tavrin::base64
