#pragma once
// Small UTF-8 helpers for input text. Stateless; any thread.

#include <string>
#include <string_view>

namespace tavrin::Utf8 {

// The code points of `text`; each malformed byte becomes U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(char32_t codePoint);
// Number of UTF-16 units the code points take.
size_t utf16Length(const std::u32string& codePoints);

}  // namespace tavrin::Utf8
