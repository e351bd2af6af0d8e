// The display-sleep inhibition against the screen saver mock on a private session bus, asked
// and released on worker threads that come and go, as the session does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/linux/dbus_screensaver_inhibitor.h"
#include "support/command_output.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The inhibitions the mock holds, as gdbus prints them.
std::string heldInhibitions() {
  return test::commandOutput(
      "gdbus call --session --dest org.freedesktop.ScreenSaver --object-path "
      "/org/freedesktop/ScreenSaver --method org.freedesktop.DBus.Properties.Get "
      "org.freedesktop.DBus.Mock Inhibitors");
}

template <typename F>
auto onOwnThread(F f) {
  std::optional<decltype(f())> result;
  std::thread([&] { result = f(); }).join();
  return *result;
}

TEST(ScreenSaverInhibitor, HoldsPastTheAskingThreadAndEndsAtRelease) {
  const auto cookie =
      onOwnThread([] { return ScreenSaverInhibitor::inhibit("Tavrin Host", "接続中"); });
  ASSERT_TRUE(cookie.has_value());
  EXPECT_THAT(heldInhibitions(), HasSubstr("'Tavrin Host', '接続中'"));

  EXPECT_TRUE(onOwnThread([&] { return ScreenSaverInhibitor::uninhibit(*cookie); }));
  EXPECT_THAT(heldInhibitions(), Not(HasSubstr("Tavrin Host")));
  // Released once; a second release has nothing to end.
  EXPECT_FALSE(ScreenSaverInhibitor::uninhibit(*cookie));
}

TEST(ScreenSaverInhibitor, InhibitionsAreReleasedOneByOne) {
  const auto first = ScreenSaverInhibitor::inhibit("Tavrin Host", "first");
  const auto second = ScreenSaverInhibitor::inhibit("Tavrin Host", "second");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(ScreenSaverInhibitor::uninhibit(*first));
  const std::string held = heldInhibitions();
  EXPECT_THAT(held, Not(HasSubstr("'first'")));
  EXPECT_THAT(held, HasSubstr("'second'"));
  EXPECT_TRUE(ScreenSaverInhibitor::uninhibit(*second));
}

}  // namespace
}  // namespace tavrin
