#pragma once
// Base64 in its standard alphabet (with "=" padding) and in the URL-safe alphabet without
// padding. Decoding is strict: a character outside the alphabet gives nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

std::string encodeUrlSafe(std::string_view bytes);  // "-" and "_", no "="
std::optional<std::string> decodeUrlSafe(std::string_view text);

}  // namespace tavrin::base64
