// The display catalogue on a real X server (Xvfb: one monitor).
#include <gtest/gtest.h>

#include "features/display_catalog.h"
#include "platform/linux/x_connection.h"

namespace tavrin {
namespace {

TEST(DisplayCatalogX, ListsTheServersMonitorAfterTheVirtualEntriesAndResolvesItsUuid) {
  auto conn = XConnection::open();
  ASSERT_TRUE(conn);
  const auto items = DisplayCatalog::listFromServer(*conn, std::nullopt, "iPhone");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].uuid, "virtual");
  EXPECT_EQ(items[1].uuid, "virtual-mirror");
  const auto& screen = items[2];
  EXPECT_NE(screen.id, 0u);
  EXPECT_TRUE(screen.main);
  // The single monitor fills the whole X screen, so its size must equal the screen's.
  EXPECT_EQ(screen.widthPt, conn->screen()->width_in_pixels);
  EXPECT_EQ(screen.heightPt, conn->screen()->height_in_pixels);
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(screen.uuid.size(), 36u);
  EXPECT_EQ(DisplayCatalog::displayIDOnServer(*conn, screen.uuid), screen.id);
  // Passing the monitor's own id leaves it out, so the 3 entries drop to the 2 virtual ones.
  EXPECT_EQ(DisplayCatalog::listFromServer(*conn, screen.id, "iPhone").size(), 2u);
}

}  // namespace
}  // namespace tavrin
