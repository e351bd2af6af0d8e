// A server without a spare output (Xvfb) makes no virtual display: creation fails honestly and
// leaves the screen as it was.
#include <gtest/gtest.h>

#include "features/virtual_monitor.h"
#include "platform/fake/fake_clock.h"
#include "platform/linux/x_displays.h"
#include "platform/linux/x_virtual_displays.h"

namespace tavrin {
namespace {

TEST(VirtualMonitorWithoutSpareOutput, AnswersWithoutADisplay) {
  auto displays = XVirtualDisplays::open();
  ASSERT_TRUE(displays);
  FakeClock clock;
  auto monitor = VirtualMonitor::create(VirtualDisplayManager::create(displays, clock), displays, clock);
  auto conn = XConnection::open();
  const auto before = listXDisplays(*conn);
  std::optional<std::optional<uint32_t>> answer;
  monitor->prepare(VirtualMonitorPreset::book(), true, "iPad（Tavrin）", {151, 136}, std::nullopt,
                   [&](std::optional<uint32_t> id) { answer = id; });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(listXDisplays(*conn), before);
}

}  // namespace
}  // namespace tavrin
