/*
 * Builds the link's query string and does the time sums around it. A lifetime read from the
 * arguments fits expiry, whose result remainingSeconds measures against the clock and
 * countdownText puts into words. When the interfaces give no address to offer, unreachableReason
 * picks the message to show instead. Numbers out of range are clamped or replaced by the default,
 * not reported.
 */
#include "app/pairing_link.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/app_texts.h"

namespace tavrin::pairing_link {

std::string percentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned matters: a negative char is outside what std::isalnum accepts and would index kHex
  // below zero. An escaped byte gives its high half first, so '&' (0x26) becomes %26.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ',') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string build(const Fields& fields) {
  std::string addresses;
  for (const auto& address : fields.addresses) {
    if (!addresses.empty()) addresses += ',';
    addresses += address;
  }
  const std::pair<const char*, std::string> items[] = {
      {"v", "1"},
      {"id", fields.hostID},
      {"n", fields.hostName},
      {"a", addresses},
      {"p", std::to_string(fields.port)},
      {"fp", fields.fingerprint},
      {"t", fields.token},
  };
  std::string link = "kvl://pair?";
  bool first = true;
  for (const auto& [name, value] : items) {
    if (!first) link += '&';
    first = false;
    link += name;
    link += '=';
    // Encoding the value keeps an '&' or '=' in a host name from ending its item early.
    link += percentEncode(value);
  }
  return link;
}

std::string unreachableReason(const InterfaceAddresses& interfaces) {
  namespace t = app_texts;
  if (!offerableAddresses(interfaces).empty()) return {};
  if (interfaces.empty()) return std::string(t::kUnreachableOffline);
  auto list = [](const InterfaceAddresses& entries) {
    std::string out;
    for (const auto& [name, address] : entries) {
      if (!out.empty()) out += t::kListSeparator;
      out += t::fill(t::kAddressOnInterface, {address, name});
    }
    return out;
  };
  InterfaceAddresses adapters;
  // Nothing is offerable by now, so an entry kept here fails on its address, not its interface.
  // The other networks are named only when no such entry exists.
  for (const auto& entry : interfaces)
    if (isOfferableInterface(entry.first)) adapters.push_back(entry);
  if (!adapters.empty()) return t::fill(t::kUnreachableOutsideRanges, {list(adapters)});
  return t::fill(t::kUnreachableOtherNetworks, {list(interfaces)});
}

double lifetimeFromArguments(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--pair-lifetime") continue;
    if (i + 1 >= arguments.size()) return kDefaultLifetime;
    const std::string& text = arguments[i + 1];
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
      return kDefaultLifetime;
    // Read in the "C" format whatever the user's locale: "2.5" is two and a half seconds.
    const char* first = text.data() + (text.size() > 1 && text[0] == '+' && text[1] != '-' ? 1 : 0);
    const char* last = text.data() + text.size();
    double value = 0;
    // from_chars takes no leading '+', so one is skipped above, except in "+-5", which then fails.
    // "30s" stops short of last and gives the default; a negative number is accepted.
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value)) return kDefaultLifetime;
    return value;
  }
  return kDefaultLifetime;
}

WallTime expiry(WallTime now, double lifetimeSeconds) {
  using Rep = WallTime::duration::rep;
  const double ticks = static_cast<double>(now.time_since_epoch().count()) +
                       lifetimeSeconds * WallTime::period::den / WallTime::period::num;
  // 2^63 as a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The negated test also catches NaN. Casting a double that does not fit Rep would be undefined.
  if (!(ticks < kLimit)) return WallTime::max();
  if (!(ticks > -kLimit)) return WallTime::min();
  return WallTime(WallTime::duration(static_cast<Rep>(ticks)));
}

int64_t remainingSeconds(WallTime now, WallTime expires) {
  if (expires <= now) return 0;
  // Both are after the epoch in practice; compute without overflow either way.
  const auto a = now.time_since_epoch().count();
  const auto b = expires.time_since_epoch().count();
  // expires is later than now, so the difference can overflow only when now is before the epoch.
  // With a negative, max + a cannot overflow itself.
  if (a < 0 && b > std::numeric_limits<int64_t>::max() + a)
    return std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();
  return std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
}

std::string countdownText(int64_t remaining) {
  if (remaining < 0) remaining = 0;
  // 125 seconds gives 2 and 5.
  return app_texts::fill(app_texts::kCountdown,
                         {std::to_string(remaining / 60), std::to_string(remaining % 60)});
}

}  // namespace tavrin::pairing_link
