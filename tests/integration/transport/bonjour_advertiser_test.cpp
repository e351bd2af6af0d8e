// The advertiser against a real Avahi daemon publishing on lo only (with-avahi.sh inside a
// private network namespace with a private system bus), seen by avahi-browse and by a raw
// multicast DNS query.

#include "transport/bonjour_advertiser.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Resolved "_korvel._tcp" services: avahi-browse's parsable lines that start with "=".
std::vector<std::string> resolved() {
  std::vector<std::string> lines;
  const std::string out = run("avahi-browse --resolve --parsable --terminate _korvel._tcp 2>/dev/null");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.rfind("=;", 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Waits until the browse result satisfies `ok`, for at most a few seconds.
template <typename Ok>
std::vector<std::string> browseUntil(Ok ok) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) {
    lines = resolved();
    if (ok(lines)) break;
    std::this_thread::sleep_for(200ms);
  }
  return lines;
}

TEST(BonjourAdvertiserOnAvahi, PublishesPortAndTxtAndASecondStartReplacesTheFirst) {
  const std::string first = "0b0e6f5e-2c61-4e0a-9a57-1b1d3c5a7e90";
  const std::string second = "11111111-2222-4333-8444-555555555555";
  BonjourAdvertiser advertiser;
  advertiser.start(47800, first);
  ASSERT_TRUE(advertiser.active());
  auto lines = browseUntil([](const auto& l) { return l.size() == 1; });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(";_korvel._tcp;local;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(";127.0.0.1;47800;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"id=" + first + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"v=2\""), std::string::npos) << lines[0];

  // The entries go on the wire in order: "v=2" first.
  const std::string instance = lines[0].substr(0, lines[0].find(";_korvel._tcp;")).substr(
      lines[0].find(";IPv4;") + 6);
  const std::string txt = run(std::string(TAVRIN_MDNS_TXT) + " '" + instance + "._korvel._tcp.local'");
  EXPECT_EQ(txt, "v=2\nid=" + first + "\n");

  advertiser.start(47800, second);
  ASSERT_TRUE(advertiser.active());
  lines = browseUntil([&](const auto& l) {
    return l.size() == 1 && l[0].find(second) != std::string::npos;
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"id=" + second + "\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tavrin
