#pragma once
// Fills the placeholders of a user-visible format text ("%@" for a text, "%d" for a number) in
// order with already formatted values; placeholders without a value stay as they are. The
// values are inserted as they are, never re-scanned.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrin {

inline std::string fillFormat(std::string_view format,
                              std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '@' || format[i + 1] == 'd') &&
        next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace tavrin
