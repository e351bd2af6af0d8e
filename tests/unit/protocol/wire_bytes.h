/*
 * Converts both ways between hex text and raw bytes; text in upper case with single spaces between
 * pairs survives the round trip unchanged, so tests can compare it as a string.
 */
#pragma once
// Hex notation for wire bytes in protocol tests: "0A 02 08 04".

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::protocol::test {

inline std::string bytesFromHex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair until its second arrives; -1 means none is pending, since 0 is
  // a valid digit.
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c == ' ') continue;
    else throw std::invalid_argument("bad hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string hexFromBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 80 up don't become negative indexes into kDigits.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace tavrin::protocol::test
