// Runs inside a private network namespace: builds a set of links and checks which addresses
// the host lists and which it offers to devices. Links are veth pairs (the kernel here may have
// no dummy driver); each pair's far end stays down and has no address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hostcore/peer_address.h"

namespace tavrin {
namespace {

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

void addLink(const std::string& name, const std::string& cidr, bool up) {
  run("ip link add " + name + " type veth peer name x-" + name.substr(0, 12));
  run("ip addr add " + cidr + " dev " + name);
  if (up) run("ip link set " + name + " up");
}

TEST(InterfaceAddresses, ListsUpLinksAndOffersOnlyNamedAllowedOnes) {
  ASSERT_EQ(std::system("ip link show en0 >/dev/null 2>&1"), 256 * 1)
      << "must run in a private network namespace";
  addLink("en0", "192.168.1.20/24", true);
  addLink("eth1", "10.0.0.5/24", true);
  addLink("wlp2s0", "192.168.5.9/24", true);
  addLink("utun3", "100.100.1.1/32", true);
  addLink("tailscale0", "100.64.3.4/32", true);
  addLink("br0", "172.17.0.1/16", true);      // a bridge name is not offered
  addLink("eth9", "8.8.4.4/24", true);        // not an allowed address
  addLink("en5", "192.168.9.9/24", false);    // down
  run("ip link set lo up");

  const auto listed = localIPv4Addresses();
  auto has = [&](const std::string& name, const std::string& address) {
    for (const auto& [n, a] : listed)
      if (n == name && a == address) return true;
    return false;
  };
  EXPECT_TRUE(has("en0", "192.168.1.20"));
  EXPECT_TRUE(has("br0", "172.17.0.1"));
  EXPECT_TRUE(has("eth9", "8.8.4.4"));
  EXPECT_FALSE(has("en5", "192.168.9.9"));
  for (const auto& [name, address] : listed) EXPECT_NE(name, "lo");

  const auto offered = offerableAddresses();
  EXPECT_EQ(offered, (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "192.168.5.9",
                                               "100.100.1.1", "100.64.3.4"}));
}

TEST(InterfaceAddresses, OnlyLoopbackUpListsNothing) {
  // Runs after the links of the test above may exist: take them all down first.
  std::system(
      "for l in $(ip -o link show | awk -F': ' '{print $2}' | cut -d@ -f1); do"
      " [ $l = lo ] || ip link set $l down; done");
  std::system("ip link set lo up");
  EXPECT_TRUE(localIPv4Addresses().empty());
}

}  // namespace
}  // namespace tavrin
