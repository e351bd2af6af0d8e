#pragma once
// Fills the placeholders of a user-visible format text ("%@" for a text, "%d" for a number) in
// order with already formatted values; placeholders without a value stay as they are. The
// values are inserted as they are, never re-scanned.

#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrin {

// `value` with exactly `decimals` digits after a "." (as printf's "%.Nf" in the "C" locale),
// whatever locale the process runs under: for numbers written to files, logs and the wire.
inline std::string formatFixed(double value, int decimals) {
  char buffer[400];  // room for the largest double in fixed notation
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return "nan";
  return std::string(buffer, result.ptr);
}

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
