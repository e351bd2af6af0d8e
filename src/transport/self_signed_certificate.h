#pragma once
// Builds and signs the host's self-signed X.509 v3 certificate with a small DER encoder of its
// own: version 3, a positive 16-byte random serial, ecdsa-with-SHA256, issuer = subject = one
// commonName (UTF8String), validity from one hour before `now` to `years` calendar years after
// it (UTCTime), the given SubjectPublicKeyInfo unchanged, and three extensions in this order:
// basicConstraints (critical, not a CA), keyUsage (critical, digitalSignature) and
// extKeyUsage (serverAuth). Stateless; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

namespace SelfSignedCertificate {

// Signs the DER of tbsCertificate; returns the DER ECDSA signature. May throw.
using Sign = std::function<std::string(const std::string& tbsCertificate)>;

std::string make(const std::string& publicKeySPKI, const Sign& sign, std::string_view commonName,
                 int years,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// DER building blocks (exposed for tests).
namespace der {
std::string length(size_t n);
std::string integer(std::string bigEndian);
std::string oid(const std::vector<uint32_t>& arcs);
std::string utcTime(std::chrono::system_clock::time_point time);
}  // namespace der

}  // namespace SelfSignedCertificate

}  // namespace tavrin
