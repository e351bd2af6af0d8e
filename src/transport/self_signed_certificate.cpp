/*
 * Builds the certificate from the inside out as DER strings: each helper returns a finished
 * element, and make() joins them into the part to be signed, passes exactly those bytes to the
 * caller's callback, and wraps them with the result. The algorithm identifier and the extensions
 * are the same for each certificate, so they are built on first use and kept.
 */
#include "transport/self_signed_certificate.h"

#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

namespace tavrin::SelfSignedCertificate {
namespace {

using namespace std::chrono;

// The content must already be encoded, which is what lets calls nest; its length is counted in
// bytes.
std::string tlv(uint8_t tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + der::length(content.size()) + content;
}

std::string bytes(std::initializer_list<uint8_t> list) {
  return std::string(list.begin(), list.end());
}

// Used twice by make(), inside and outside the signed part; X.509 requires the two to be
// identical.
const std::string& ecdsaWithSHA256() {
  static const std::string value = tlv(0x30, der::oid({1, 2, 840, 10045, 4, 3, 2}));
  return value;
}

// Only the two outer levels get their length from tlv(). The literals carry their own length
// bytes, so a change inside one must correct those too.
const std::string& extensions() {
  static const std::string value = tlv(
      0xA3,
      tlv(0x30,
          // basicConstraints, critical, cA absent
          bytes({0x30, 0x0C, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x02, 0x30,
                 0x00}) +
              // keyUsage, critical, digitalSignature
              bytes({0x30, 0x0E, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x01, 0x01, 0xFF, 0x04, 0x04, 0x03,
                     0x02, 0x07, 0x80}) +
              // extKeyUsage serverAuth, not critical
              bytes({0x30, 0x13, 0x06, 0x03, 0x55, 0x1D, 0x25, 0x04, 0x0C, 0x30, 0x0A, 0x06, 0x08,
                     0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01})));
  return value;
}

// `years` Gregorian calendar years after `now`, same time of day; a 29 February that does not
// exist in the target year becomes 28 February.
system_clock::time_point addYears(system_clock::time_point now, int years) {
  const auto day = floor<days>(now);
  const year_month_day date{day};
  year_month_day target = date + std::chrono::years(years);
  // 29 February 2028 plus one year is not a valid date, so the last day of February 2029, the
  // 28th, is taken.
  if (!target.ok()) target = year_month_day_last(target.year(), month_day_last(target.month()));
  if (!target.ok()) return now;
  return sys_days(target) + (now - day);
}

}  // namespace

namespace der {

// DER demands the shortest form: 127 is the single byte 7F, while 300 becomes 82 01 2C, where 82
// announces two length bytes.
std::string length(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  std::string be;
  for (size_t v = n; v != 0; v >>= 8) be.insert(be.begin(), static_cast<char>(v & 0xFF));
  return std::string(1, static_cast<char>(0x80 + be.size())) + be;
}

// Takes an unsigned big-endian number. Spare leading zeros go, but one stays or is added where the
// top bit would make the value negative: 00 00 80 becomes 00 80.
std::string integer(std::string v) {
  while (v.size() >= 2 && v[0] == 0 && static_cast<uint8_t>(v[1]) < 0x80) v.erase(v.begin());
  if (!v.empty() && static_cast<uint8_t>(v[0]) >= 0x80) v.insert(v.begin(), '\0');
  return tlv(0x02, v);
}

std::string oid(const std::vector<uint32_t>& arcs) {
  if (arcs.size() < 2) throw std::invalid_argument("an OID needs two arcs");
  // The first two arcs share one byte: 1.2 gives 42.
  std::string content(1, static_cast<char>(40 * arcs[0] + arcs[1]));
  for (size_t i = 2; i < arcs.size(); ++i) {
    std::string base128;
    uint32_t v = arcs[i];
    // The lowest seven bits come last with the high bit clear, which ends the arc; earlier groups
    // have it set. 840 is 6 * 128 + 72, so it becomes 86 48.
    base128.insert(base128.begin(), static_cast<char>(v & 0x7F));
    for (v >>= 7; v != 0; v >>= 7) base128.insert(base128.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    content += base128;
  }
  return tlv(0x06, content);
}

// The year has two digits, which X.509 reads as 1950 to 2049, so the time must lie in that range.
std::string utcTime(system_clock::time_point time) {
  const std::time_t t = system_clock::to_time_t(floor<seconds>(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
  return tlv(0x17, buf);
}

}  // namespace der

std::string make(const std::string& publicKeySPKI, const Sign& sign, std::string_view commonName,
                 int years, system_clock::time_point now) {
  // A device whose clock runs up to an hour behind still finds the certificate valid.
  const auto notBefore = now - seconds(3600);
  const auto notAfter = addYears(now, years);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw std::runtime_error("secure random source failed");
  // Makes the first byte odd and between 1 and 127 (FF becomes 7F, 00 becomes 01), so the serial
  // is positive and already minimal DER without der::integer().
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7E) + 1);

  const std::string name =
      tlv(0x30, tlv(0x31, tlv(0x30, der::oid({2, 5, 4, 3}) + tlv(0x0C, std::string(commonName)))));
  // X.509 fixes this order of fields; `name` stands once as issuer and once as subject.
  const std::string tbs =
      tlv(0x30, bytes({0xA0, 0x03, 0x02, 0x01, 0x02}) +
                    tlv(0x02, std::string(reinterpret_cast<const char*>(serial), sizeof serial)) +
                    ecdsaWithSHA256() + name +
                    tlv(0x30, der::utcTime(notBefore) + der::utcTime(notAfter)) + name +
                    publicKeySPKI + extensions());
  const std::string signature = sign(tbs);
  // The zero byte is the BIT STRING's count of unused bits, not part of the signature.
  return tlv(0x30, tbs + ecdsaWithSHA256() + tlv(0x03, std::string(1, '\0') + signature));
}

}  // namespace tavrin::SelfSignedCertificate
