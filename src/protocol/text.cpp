/*
 * Hands the repair and the check of UTF-8 text straight to Utf8.
 */
#include "protocol/text.h"

#include "platform/utf8.h"

namespace tavrin::protocol {

std::string validUtf8(std::string_view text) { return Utf8::repaired(text); }

bool isValidUtf8(std::string_view text) { return Utf8::isValid(text); }

}  // namespace tavrin::protocol
