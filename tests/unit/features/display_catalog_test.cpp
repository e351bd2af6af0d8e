/*
 * Checks how a list of monitors becomes a catalogue of items, and how an item's uuid leads back to
 * a monitor's id. Each test builds its monitors by hand, passes them to the catalogue with an
 * optional id to exclude and a label, then compares whole items or just the order of their uuids.
 * No real screen is queried and no state is shared, so the tests can run in any order.
 */
#include "features/display_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

using DisplayCatalog::Item;
using testing::ElementsAre;
using testing::Field;

// The uuid is computed from the name and not from the id, so monitors in one test need different
// names to be told apart.
DisplayInfo display(uint32_t id, const std::string& name, uint32_t w, uint32_t h, bool primary,
                    bool builtin = false) {
  DisplayInfo d;
  d.id = id, d.name = name, d.width = w, d.height = h, d.primary = primary, d.builtin = builtin;
  d.uuid = displayUuid(name, {});
  return d;
}

std::vector<std::string> uuids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.uuid);
  return out;
}

TEST(DisplayCatalog, VirtualEntriesComeFirstThenTheBuiltInScreen) {
  const auto panel = display(70, "eDP-1", 2560, 1600, true, true);
  const auto items = DisplayCatalog::list({panel}, std::nullopt, "iPad");
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (Item{0, "virtual", "iPad 用の仮想モニター", 1092, 984, false, false}));
  EXPECT_EQ(items[1], (Item{0, "virtual-mirror", "iPad 用の仮想モニター（Mac の画面も同じ表示にする）",
                            1092, 984, false, false}));
  EXPECT_EQ(items[2], (Item{70, panel.uuid, "eDP-1", 2560, 1600, true, true}));
}

TEST(DisplayCatalog, MainDisplayFirstOthersKeepTheirOrder) {
  const auto a = display(1, "DP-1", 1920, 1080, false);
  const auto b = display(2, "DP-2", 2560, 1440, true);
  const auto c = display(3, "HDMI-1", 1280, 1024, false);
  const auto items = DisplayCatalog::list({a, b, c}, std::nullopt, "Mac");
  // The primary, second in the input, moves ahead of the other two, which stay in input order: a,
  // b, c becomes b, a, c.
  EXPECT_THAT(uuids(items), ElementsAre("virtual", "virtual-mirror", b.uuid, a.uuid, c.uuid));
  EXPECT_TRUE(items[2].main);
  EXPECT_FALSE(items[3].main);
  // Without a primary monitor the first one is the main display.
  const auto noPrimary = DisplayCatalog::list({a, c}, std::nullopt, "Mac");
  // Index 2 is the first real monitor, because the two virtual entries take 0 and 1.
  EXPECT_TRUE(noPrimary[2].main);
  EXPECT_FALSE(noPrimary[3].main);
}

TEST(DisplayCatalog, TheSessionsVirtualDisplayIsLeftOutWhenExcluded) {
  const auto real = display(1, "DP-1", 1920, 1080, true);
  const auto virt = display(9, "VIRTUAL1", 1092, 984, false);
  // Exclusion goes by id: 9 drops the second monitor, while the virtual entries remain.
  EXPECT_THAT(uuids(DisplayCatalog::list({real, virt}, 9u, "Fold7")),
              ElementsAre("virtual", "virtual-mirror", real.uuid));
  EXPECT_THAT(uuids(DisplayCatalog::list({real, virt}, std::nullopt, "Fold7")),
              ElementsAre("virtual", "virtual-mirror", real.uuid, virt.uuid));
}

TEST(DisplayCatalog, EmptyLabelKeepsTheBlankAfterThePlaceholder) {
  const auto items = DisplayCatalog::list({}, std::nullopt, "");
  // Even with no monitors the two virtual entries are listed.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, " 用の仮想モニター");
}

TEST(DisplayCatalog, UuidLookupIsExact) {
  const auto a = display(1, "DP-1", 1920, 1080, true);
  const auto b = display(2, "DP-2", 1920, 1080, false);
  EXPECT_EQ(DisplayCatalog::displayID({a, b}, b.uuid), 2u);
  std::string lower = b.uuid;
  // The cast matters because tolower is undefined for negative char values.
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(DisplayCatalog::displayID({a, b}, lower), std::nullopt);
  // A virtual entry's uuid belongs to no monitor, so it yields no id.
  EXPECT_EQ(DisplayCatalog::displayID({a, b}, "virtual"), std::nullopt);
  EXPECT_EQ(DisplayCatalog::displayID({a, b}, ""), std::nullopt);
  EXPECT_EQ(DisplayCatalog::displayID({}, a.uuid), std::nullopt);
}

}  // namespace
}  // namespace tavrin
