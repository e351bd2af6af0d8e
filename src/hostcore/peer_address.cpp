/*
 * Decides from address text whether a peer may connect, and applies the same test to this
 * computer's own addresses to choose which to offer. Addresses are judged as text: anything with a
 * colon is matched by IPv6 prefix, the rest is split at the dots and judged by its first two
 * numbers. The offered list starts from the system's interface list and keeps an entry only if
 * both its name and its address pass.
 */
#include "hostcore/peer_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace tavrin {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A decimal integer with an optional leading sign, digits only; nullopt otherwise.
std::optional<long long> parseSignedDecimal(std::string_view piece) {
  size_t i = 0;
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    i = 1;
  }
  // Catches an empty piece and a lone sign, where no digit follows.
  if (i == piece.size()) return std::nullopt;
  long long value = 0;
  for (; i < piece.size(); ++i) {
    if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
    // Saturate: only whether a value is in a small range matters.
    if (value < 1'000'000'000'000LL) value = value * 10 + (piece[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

bool isAllowedPeer(std::string_view address) {
  if (address.find(':') != std::string_view::npos) {
    // IPv6 hex digits may arrive in either case, while the prefixes below are lower case.
    std::string lower(address);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "::1") return true;
    // Link-local is fe80::/10: the ten fixed bits leave the third hex digit free to be 8, 9, a or
    // b.
    for (std::string_view prefix : {"fe8", "fe9", "fea", "feb"})
      if (startsWith(lower, prefix)) return true;
    return startsWith(lower, "fd7a:115c:a1e0:");
  }

  std::vector<long long> numbers;
  size_t start = 0;
  while (start <= address.size()) {
    size_t dot = address.find('.', start);
    std::string_view piece =
        address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) {
      if (auto n = parseSignedDecimal(piece)) numbers.push_back(*n);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() != 4) return false;
  const long long a = numbers[0];
  const long long b = numbers[1];
  switch (a) {
    case 10:
    case 127:
      return true;
    case 100:
      return b >= 64 && b <= 127;
    case 169:
      return b == 254;
    case 172:
      return b >= 16 && b <= 31;
    case 192:
      return b == 168;
    default:
      return false;
  }
}

InterfaceAddresses localIPv4Addresses() {
  InterfaceAddresses result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address with a null ifa_addr, so this test must
    // precede the read of sa_family.
    if (entry->ifa_addr == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (entry->ifa_addr->sa_family != AF_INET) continue;
    std::array<char, NI_MAXHOST> host{};
    getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host.data(), host.size(), nullptr, 0,
                NI_NUMERICHOST);
    // Name and address are copied into strings here, so the result outlives freeifaddrs. An
    // interface with two IPv4 addresses yields two pairs.
    result.emplace_back(entry->ifa_name ? entry->ifa_name : "", host.data());
  }
  freeifaddrs(list);
  return result;
}

bool isOfferableInterface(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kPrefixes = {"en", "eth", "wl", "utun",
                                                                "tailscale"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return startsWith(name, p); });
}

std::vector<std::string> offerableAddresses(const InterfaceAddresses& interfaces) {
  std::vector<std::string> out;
  for (const auto& [name, address] : interfaces)
    if (isOfferableInterface(name) && isAllowedPeer(address)) out.push_back(address);
  return out;
}

std::vector<std::string> offerableAddresses() { return offerableAddresses(localIPv4Addresses()); }

}  // namespace tavrin
