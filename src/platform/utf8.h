#pragma once
// Small UTF-8 helpers: decoding input text, and repairing text that must be well-formed (the
// string fields of control messages and of the legacy wire format). Stateless; any thread.

#include <string>
#include <string_view>

namespace tavrin::Utf8 {

// The code points of `text`; each malformed byte becomes U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(char32_t codePoint);
// Number of UTF-16 units the code points take.
size_t utf16Length(const std::u32string& codePoints);

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode recommendation). Surrogate code points and values above
// U+10FFFF are ill-formed. Valid text is returned unchanged.
std::string repaired(std::string_view text);

// Whether `text` is well-formed UTF-8 (the same rule as repaired()).
bool isValid(std::string_view text);

}  // namespace tavrin::Utf8
