/*
 * Two decoders live here with different recovery rules. decode() checks each sequence itself and,
 * on failure, consumes one byte, so the bytes E2 82 41 give two U+FFFD and then "A". isValid() and
 * repaired() both walk the text through wellFormedLength() and so agree on what is valid;
 * repaired() consumes the whole failed prefix, giving one U+FFFD and then "A" for the same bytes.
 * Each step advances by at least one byte, so every loop ends.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace tavrin::Utf8 {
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
  // Only the second byte's range depends on the lead byte; later bytes take the full 80..BF.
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
    // Text that ends mid-sequence fails here with the accepted bytes already counted: F0 9F 98 at
    // the end gives a maximalSubpart of 3.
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


std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    // A length of 0 marks a byte that cannot lead a sequence (80..C1, F5..FF). The bounds test
    // comes before the loop, which reads ahead without checking.
    bool ok = length > 0 && i + length <= text.size();
    for (size_t k = 1; ok && k < length; ++k) {
      const uint8_t b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms or surrogates: E0 80 80 yields 0, below
    // the minimum 0x800, and ED A0 80 yields D800.
    if (ok && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(cp);
      i += length;
    } else {
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 (2), 82
// (2), AC (2C).
std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

size_t utf16Length(const std::u32string& codePoints) {
  size_t n = 0;
  for (char32_t cp : codePoints) n += cp >= 0x10000 ? 2 : 1;
  return n;
}

bool isValid(std::string_view text) {
  size_t subpart = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t n = wellFormedLength(text, pos, subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string repaired(std::string_view text) {
  if (isValid(text)) return std::string(text);
  std::string out;
  // The replacement takes three bytes and may stand for a single one, so the result can outgrow
  // the input; the extra 8 only spares a reallocation for a few repairs.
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

}  // namespace tavrin::Utf8
