#include "transport/bonjour_advertiser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tavrin {
namespace {

TEST(BonjourAdvertiser, TxtRecordHoldsVersionThenHostId) {
  const std::string id = "0b0e6f5e-2c61-4e0a-9a57-1b1d3c5a7e90";
  const std::string txt = BonjourAdvertiser::txtRecord(id);
  EXPECT_EQ(txt, std::string("\x03v=2\x27id=", 8) + id);
  EXPECT_EQ(txt.size(), 44u);
}

TEST(BonjourAdvertiser, NoDaemonMeansNotActive) {
  // A system bus that does not exist: no Avahi daemon can answer.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrin-no-bus", 1);
  BonjourAdvertiser advertiser;
  advertiser.start(47800, "0b0e6f5e-2c61-4e0a-9a57-1b1d3c5a7e90");
  EXPECT_FALSE(advertiser.active());
  advertiser.start(47800, "0b0e6f5e-2c61-4e0a-9a57-1b1d3c5a7e90");
  EXPECT_FALSE(advertiser.active());
}

}  // namespace
}  // namespace tavrin
