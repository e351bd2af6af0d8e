#include "protocol/text.h"

#include <cstdint>

namespace tavrin::protocol {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence starting at `pos`, or 0 when the sequence is ill-formed;
// in that case `maximalSubpart` is the length of its longest prefix that could still have begun
// a well-formed sequence (at least 1).
size_t wellFormedLength(std::string_view text, size_t pos, size_t& maximalSubpart) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = at(pos);
  maximalSubpart = 1;
  if (lead < 0x80) return 1;

  size_t length = 0;
  uint8_t secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // no overlong forms
    if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // no overlong forms
    if (lead == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }

  for (size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return 0;
    const uint8_t b = at(pos + i);
    const uint8_t low = i == 1 ? secondLow : 0x80;
    const uint8_t high = i == 1 ? secondHigh : 0xBF;
    if (b < low || b > high) return 0;
    maximalSubpart = i + 1;
  }
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  size_t subpart = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t n = wellFormedLength(text, pos, subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t subpart = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t n = wellFormedLength(text, pos, subpart);
    if (n == 0) {
      out += kReplacement;
      pos += subpart;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace tavrin::protocol
