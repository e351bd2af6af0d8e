/*
 * Checks the functions that build a pairing link, explain why no link can be offered, read the
 * link's lifetime from the command line and turn it into a countdown. Links are compared as text
 * and also read back through Qt's URL parser, so escaping is tested from both sides. The time
 * checks go from expiry() through remainingSeconds() to countdownText(), with one fixed value for
 * the current time. Most rules are tables of inputs and expected results.
 */
#include "app/pairing_link.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>
#include <cmath>
#include <limits>

#include "support/decimal_comma_locale.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace link = pairing_link;

TEST(PairingLink, ItemsInOrderAndValuesReadBackByAStandardParser) {
  link::Fields fields;
  fields.hostID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // The name holds what could break a query: a space, a plus, non-ASCII text, and &x=1, which
  // unescaped would read as an item of its own.
  fields.hostName = "Ana's MacBook + Pro 東京&x=1";
  fields.addresses = {"192.168.1.5", "100.101.102.103"};
  fields.port = 47800;
  fields.fingerprint = std::string(64, 'a');
  fields.token = "AbC-_0123456789xyzABCD";
  const std::string text = link::build(fields);

  EXPECT_EQ(text.rfind("kvl://pair?v=1&id=0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9&n=", 0), 0u);
  EXPECT_NE(text.find("&a=192.168.1.5,100.101.102.103&p=47800&fp="), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Needs its own check because QUrlQuery leaves a plus as it is, so the round trip below would
  // not notice one.
  EXPECT_EQ(text.find('+'), std::string::npos) << "a '+' would read back as a space";
  EXPECT_NE(text.find("%20%2B%20"), std::string::npos);

  const QUrl url(QString::fromStdString(text));
  ASSERT_TRUE(url.isValid());
  EXPECT_EQ(url.scheme(), "kvl");
  EXPECT_EQ(url.host(), "pair");
  const QUrlQuery query(url);
  const auto items = query.queryItems(QUrl::FullyDecoded);
  // Asserted because the loop indexes seven items.
  ASSERT_EQ(items.size(), 7);
  const char* names[] = {"v", "id", "n", "a", "p", "fp", "t"};
  const std::string values[] = {"1", fields.hostID, fields.hostName, "192.168.1.5,100.101.102.103",
                                "47800", fields.fingerprint, fields.token};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(items[i].first.toStdString(), names[i]);
    EXPECT_EQ(items[i].second.toStdString(), values[i]) << names[i];
  }
}

TEST(PairingLink, NoAddressesGiveAnEmptyItem) {
  link::Fields fields;
  fields.port = 47800;
  // The item stays in the link with an empty value, so the items keep their places.
  EXPECT_NE(link::build(fields).find("&a=&p=47800"), std::string::npos);
}

TEST(PairingLink, WhyNoDeviceCanReachTheseAddresses) {
  const std::string outside =
      "は、端末からの接続を受け付けるアドレス（プライベート LAN・リンクローカル・Tailscale）の範囲の外です。";
  const std::string otherNetworks = "は、端末がつなぐネットワーク（有線 LAN・Wi-Fi・Tailscale）ではありません。";
  const struct {
    InterfaceAddresses interfaces;
    std::string reason;
  } cases[] = {
      {{}, "有線 LAN・Wi-Fi・Tailscale のどれにもつながっていません。"},
      {{{"eth0", "192.0.2.2"}}, "192.0.2.2（eth0）" + outside},
      // Only the interfaces a link could offer are named when their addresses are the reason.
      {{{"docker0", "172.17.0.1"}, {"enp3s0", "8.8.4.4"}, {"wlan0", "203.0.113.9"}},
       "8.8.4.4（enp3s0）、203.0.113.9（wlan0）" + outside},
      {{{"br0", "192.168.1.5"}, {"docker0", "172.17.0.1"}},
       "192.168.1.5（br0）、172.17.0.1（docker0）" + otherNetworks},
      {{{"eth0", "192.0.2.2"}, {"tailscale0", "100.64.3.4"}}, ""},
      {{{"wlp2s0", "169.254.10.1"}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link::unreachableReason(c.interfaces), c.reason) << testing::PrintToString(c.interfaces);
}

TEST(PairingLink, LifetimeFromTheCommandLine) {
  // The whole argument must be a finite number, so 60s, a leading space, nan and 1e999, which
  // overflows a double, all give 300. Negative and huge finite values pass unchanged. Only the
  // first --pair-lifetime counts, even when its value is bad: x followed by 90 gives 300.
  const struct {
    std::vector<std::string> args;
    double lifetime;
  } cases[] = {
      {{"tavrin-host"}, 300},
      {{"tavrin-host", "--pair-lifetime", "60"}, 60},
      {{"tavrin-host", "--pair-lifetime", "2.5"}, 2.5},
      {{"tavrin-host", "--pair-lifetime", "-5"}, -5},
      {{"tavrin-host", "--pair-lifetime"}, 300},
      {{"tavrin-host", "--pair-lifetime", "soon"}, 300},
      {{"tavrin-host", "--pair-lifetime", "60s"}, 300},
      {{"tavrin-host", "--pair-lifetime", " 60"}, 300},
      {{"tavrin-host", "--pair-lifetime", ""}, 300},
      {{"tavrin-host", "--pair-lifetime", "nan"}, 300},
      {{"tavrin-host", "--pair-lifetime", "inf"}, 300},
      {{"tavrin-host", "--pair-lifetime", "-infinity"}, 300},
      {{"tavrin-host", "--pair-lifetime", "1e999"}, 300},
      {{"tavrin-host", "--pair-lifetime", "60", "--pair-lifetime", "90"}, 60},
      {{"tavrin-host", "--pair-lifetime", "x", "--pair-lifetime", "90"}, 300},
      {{"tavrin-host", "--measure", "--pair-lifetime", "1e300"}, 1e300},
  };
  auto check = [&] {
    for (const auto& c : cases) {
      // The brackets make an empty argument or a leading space visible in the failure message.
      std::string joined;
      for (const auto& a : c.args) joined += "[" + a + "]";
      EXPECT_EQ(link::lifetimeFromArguments(c.args), c.lifetime) << joined;
    }
  };
  check();
  // Under the user's decimal-comma locale, "2.5" still means two and a half seconds.
  test::DecimalCommaLocale locale;
  check();
}

TEST(PairingLink, CountdownRightAfterMintingAndAtTheLimits) {
  const auto now = std::chrono::system_clock::now();
  const auto expires = link::expiry(now, 300);
  // One millisecond after minting 299.999 seconds are left. Cutting gives 299, shown as 4 minutes
  // 59 seconds.
  EXPECT_EQ(link::countdownText(link::remainingSeconds(now + 1ms, expires)),
            "残り 4 分 59 秒・1 回だけ使えます");
  EXPECT_EQ(link::remainingSeconds(now, link::expiry(now, 60.9)), 60);
  EXPECT_EQ(link::countdownText(0), "残り 0 分 0 秒・1 回だけ使えます");

  // A negative lifetime: born expired.
  EXPECT_LT(link::expiry(now, -5), now);
  EXPECT_EQ(link::remainingSeconds(now, link::expiry(now, -5)), 0);

  // Lifetimes past the clock's range saturate instead of wrapping around.
  for (double huge : {1e12, 1e300, std::numeric_limits<double>::max()}) {
    const auto far = link::expiry(now, huge);
    EXPECT_EQ(far, link::WallTime::max()) << huge;
    const int64_t r = link::remainingSeconds(now, far);
    // A loose bound of 100 years, because the exact rest depends on the day the test runs.
    EXPECT_GT(r, int64_t(100) * 365 * 24 * 3600);
    EXPECT_EQ(link::countdownText(r),
              "残り " + std::to_string(r / 60) + " 分 " + std::to_string(r % 60) +
                  " 秒・1 回だけ使えます");
  }
  EXPECT_EQ(link::expiry(now, -1e300), link::WallTime::min());
  // Subtracting the earliest time from now would overflow, so an expired link has to be recognised
  // without relying on that difference.
  EXPECT_EQ(link::remainingSeconds(now, link::WallTime::min()), 0);
}

}  // namespace
}  // namespace tavrin
