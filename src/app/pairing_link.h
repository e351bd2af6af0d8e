#pragma once
// The pairing link a device scans or pastes, the arithmetic of its lifetime, and why no device
// could use one when this computer has no address to offer.
//
// Link: "kvl://pair?v=1&id=<host id>&n=<host name>&a=<addresses, comma separated>&p=<port>
// &fp=<certificate fingerprint>&t=<token>", exactly these items in this order. Values are
// percent-encoded as UTF-8 bytes; only the unreserved characters (A-Z a-z 0-9 - . _ ~) and the
// address separator "," stay as they are, so every standard query parser reads each value back
// unchanged ("+" is written as %2B and a space as %20, never as "+").
//
// Plain functions without state; any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostcore/peer_address.h"

namespace tavrin::pairing_link {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr double kDefaultLifetime = 300;

struct Fields {
  std::string hostID;
  std::string hostName;
  std::vector<std::string> addresses;
  uint16_t port = 0;
  std::string fingerprint;
  std::string token;
};

std::string build(const Fields& fields);
std::string percentEncode(std::string_view value);

// Why no device can reach this computer at any of `interfaces` (those localIPv4Addresses()
// lists), for the user under "どの端末からもこの Mac に接続できません": no network at all, the
// addresses of its Ethernet, Wi-Fi and tunnel interfaces outside the ranges devices may connect
// from, or addresses on other networks only (bridges, containers). Empty when some address of
// `interfaces` is offered to devices.
std::string unreachableReason(const InterfaceAddresses& interfaces);

// The link lifetime from the command line: the argument after the first "--pair-lifetime",
// read whole as a number; 300 when it is missing, not a number, or not finite.
double lifetimeFromArguments(const std::vector<std::string>& arguments);

// now + lifetime seconds, saturated to the range of the wall clock.
WallTime expiry(WallTime now, double lifetimeSeconds);
// Whole seconds from now to expires, truncated, never below 0 (and never overflowing).
int64_t remainingSeconds(WallTime now, WallTime expires);
// "残り %d 分 %d 秒・1 回だけ使えます" for the remaining whole seconds.
std::string countdownText(int64_t remaining);

}  // namespace tavrin::pairing_link
