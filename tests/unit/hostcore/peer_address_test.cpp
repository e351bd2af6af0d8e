/*
 * Fixes which peer addresses are accepted, judged from their text, and which local interface
 * addresses may be offered. The second choice needs an allowed address and also a suitable
 * interface name.
 */
#include "hostcore/peer_address.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(PeerAddress, AllowedAndRefusedAddresses) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // Neighbours mark the edges: 100.64 and 100.127 pass, 100.63 and 100.128 do not. IPv6 letters
  // match in either case, while a zone suffix or a mapped IPv4 address is refused. Four numeric
  // pieces must remain: "10.x.1.2.3" keeps four, "10.1.2" has three. "-10" is a number, just not
  // 10.
  const Case cases[] = {
      {"10.1.2.3", true},          {"127.0.0.1", true},
      {"100.64.0.1", true},        {"100.127.255.255", true},
      {"169.254.10.20", true},     {"172.16.0.1", true},
      {"172.31.255.255", true},    {"192.168.1.20", true},
      {"::1", true},               {"FE80::1", true},
      {"febf::1", true},           {"fd7a:115c:a1e0::53", true},
      {"FD7A:115C:A1E0:AB12::1", true},
      {"100.63.255.255", false},   {"100.128.0.1", false},
      {"169.253.0.1", false},      {"172.15.0.1", false},
      {"172.32.0.1", false},       {"192.169.0.1", false},
      {"8.8.8.8", false},          {"10.1.2", false},
      {"10.1.2.3.4", false},       {"::1%lo0", false},
      {"::ffff:192.168.1.2", false}, {"fc00::1", false},
      {"fd7a:115c:a1e1::1", false}, {"localhost", false},
      {"", false},
      // Pieces that are not numbers are dropped before counting; only a and b matter.
      {"10.x.1.2.3", true},        {"10.300.1.1", true},
      {"10..1.2.3", true},         {"+10.1.2.3", true},
      {"-10.1.2.3", false},        {"192.168.999999999999999999.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedPeer(c.address), c.allowed) << c.address;
}

TEST(PeerAddress, OfferedAddressesKeepNamedInterfacesWithAllowedAddressesInOrder) {
  const std::vector<std::pair<std::string, std::string>> interfaces = {
      {"en0", "192.168.1.20"},   {"docker0", "172.17.0.1"},  {"eth1", "10.0.0.5"},
      {"wlp2s0", "192.168.5.9"}, {"utun3", "100.100.1.1"},   {"tailscale0", "100.64.3.4"},
      {"eth2", "8.8.8.8"},       {"virbr0", "192.168.122.1"}, {"en1", ""},
  };
  // docker0 and virbr0 carry private addresses and are dropped for their names; eth2 is dropped
  // for its public address and en1 for having none.
  EXPECT_EQ(offerableAddresses(interfaces),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "192.168.5.9", "100.100.1.1",
                                      "100.64.3.4"}));
}

}  // namespace
}  // namespace tavrin
