#pragma once
// Text that goes into a string field of a control message.
//
// The device rejects a whole envelope whose string field holds invalid UTF-8, and libprotobuf
// writes such bytes anyway. Every place that puts system or device text (window-system names,
// file names, clipboard contents, log-derived texts) into a string field passes it through here.

#include <string>
#include <string_view>

namespace tavrin::protocol {

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode recommendation). Surrogate code points and values above
// U+10FFFF are ill-formed. Valid text is returned unchanged.
std::string validUtf8(std::string_view text);

// Whether `text` is well-formed UTF-8 (the same rule the decoder applies to string fields).
bool isValidUtf8(std::string_view text);

}  // namespace tavrin::protocol
