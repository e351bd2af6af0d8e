#pragma once
// Which peers may connect, and which of this computer's addresses to offer to devices.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// True for loopback, link-local, the private LAN ranges and the Tailscale ranges. IPv6 text
// (anything with ":") must come without a zone suffix and with IPv4-mapped addresses already
// reduced to their IPv4 text.
bool isAllowedPeer(std::string_view address);

// (interface name, IPv4 text) pairs.
using InterfaceAddresses = std::vector<std::pair<std::string, std::string>>;

// (interface name, IPv4 text) of every interface that is up, not loopback and has an IPv4
// address, in the system's order; empty when the list cannot be read.
InterfaceAddresses localIPv4Addresses();

// True for the interfaces devices reach this computer through: Ethernet, Wi-Fi and tunnels,
// named "en...", "eth...", "wl...", "utun..." or "tailscale...". Bridges, containers' and
// virtual machines' networks are not among them.
bool isOfferableInterface(std::string_view name);

// The addresses offered to devices: those of localIPv4Addresses() on an offerable interface
// whose address is an allowed peer, in order.
std::vector<std::string> offerableAddresses(const InterfaceAddresses& interfaces);
std::vector<std::string> offerableAddresses();

}  // namespace tavrin
