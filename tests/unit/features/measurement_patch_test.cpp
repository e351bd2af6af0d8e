/*
 * Checks where a grey square is placed on a display, which grey it gets and what centre is
 * reported for it. The fake surface supplies the displays and the work area, and records the
 * frame, grey and visibility that MeasurementPatch asks for. State carries over between calls: a
 * level set early waits for the first show, and hiding keeps the place.
 */
#include "features/measurement_patch.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_patch_surface.h"

namespace tavrin {
namespace {

DisplayInfo display(uint32_t id, int32_t x, int32_t y, uint32_t w, uint32_t h, bool primary) {
  DisplayInfo d;
  d.id = id;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.primary = primary;
  return d;
}

class MeasurementPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main display comes second, so code that took the first entry for it would fail.
    surface->displayList = {display(301, 1920, 0, 1280, 1024, false),
                            display(300, 0, 0, 1920, 1080, true)};
  }
  std::shared_ptr<FakePatchSurface> surface = std::make_shared<FakePatchSurface>();
  MeasurementPatch patch{surface};
};

TEST(MeasurementPatchGrey, LevelsAreClampedToFourGreys) {
  struct Case {
    int64_t level;
    // Levels are clamped to 0 to 3 and lie 85 apart, so 2 gives 170 and 7 counts as 3, giving 255.
    uint8_t grey;
  } cases[] = {{-2, 0}, {0, 0}, {1, 85}, {2, 170}, {3, 255}, {7, 255}, {INT64_MIN, 0}};
  for (const auto& c : cases) EXPECT_EQ(MeasurementPatch::greyOf(c.level), c.grey) << c.level;
}

TEST_F(MeasurementPatchTest, PlacementInTheTopRightOfTheVisibleFrame) {
  struct Case {
    const char* name;
    uint32_t id;
    std::optional<RootRect> workArea;
    // The square is 96 wide with a margin of 24, so x is the visible right edge less 120 and y the
    // visible top plus 24. The work area is first cut to the display: a right edge at 3100 gives
    // 2980. One that misses the display is ignored.
    RootRect frame;
  } cases[] = {
      {"main display, no work area", 300, std::nullopt, {1920 - 120, 24, 96, 96}},
      {"id 0 is the main display", 0, std::nullopt, {1800, 24, 96, 96}},
      {"an unknown id falls back to the main display", 999, std::nullopt, {1800, 24, 96, 96}},
      {"second display", 301, std::nullopt, {1920 + 1280 - 120, 24, 96, 96}},
      {"a panel at the top of the main display", 300, RootRect{0, 25, 3200, 1055}, {1800, 49, 96, 96}},
      {"work area across both displays, right edge cut", 301, RootRect{0, 30, 3100, 994},
       {3100 - 120, 54, 96, 96}},
      {"work area missing the display", 301, RootRect{0, 0, 1920, 1080}, {3080, 24, 96, 96}},
  };
  for (const auto& c : cases) {
    surface->area = c.workArea;
    patch.show(c.id);
    EXPECT_EQ(surface->frame, c.frame) << c.name;
    EXPECT_TRUE(surface->visible) << c.name;
  }
}

TEST_F(MeasurementPatchTest, NormalisedCentre) {
  EXPECT_FALSE(patch.normalizedCenter(300)) << "before any show";

  // A 1440 x 900 main display losing a 25-pixel bar at the top.
  surface->displayList = {display(300, 0, 0, 1440, 900, true), display(301, 1440, 0, 800, 600, false)};
  surface->area = RootRect{0, 25, 2240, 875};
  patch.show(300);
  auto center = patch.normalizedCenter(300);
  ASSERT_TRUE(center);
  // The square starts at 1440 - 120 = 1320 and 25 + 24 = 49; adding half of 96 gives 1368 and 97.
  // Both are divided by the full display size, not the work area.
  EXPECT_FLOAT_EQ(center->first, 1368.0f / 1440.0f);
  EXPECT_FLOAT_EQ(center->second, 97.0f / 900.0f);
  EXPECT_EQ(patch.normalizedCenter(0), center) << "0 names the main display";
  EXPECT_FALSE(patch.normalizedCenter(301)) << "not on that display";
  EXPECT_FALSE(patch.normalizedCenter(999)) << "no such display";

  patch.hide();
  EXPECT_FALSE(surface->visible);
  EXPECT_EQ(patch.normalizedCenter(300), center) << "the hidden square keeps its place";
}

TEST_F(MeasurementPatchTest, GreyIsDrawnAtOnceAndKeptForTheFirstShow) {
  patch.setLevel(2);
  patch.hide();
  EXPECT_EQ(surface->paints, 0) << "nothing to draw on before the first show";
  EXPECT_FALSE(surface->visible);
  patch.show(300);
  EXPECT_EQ(surface->grey, 170);
  patch.setLevel(-2);
  EXPECT_EQ(surface->grey, 0);
  patch.setLevel(7);
  EXPECT_EQ(surface->grey, 255);
  patch.show(301);
  EXPECT_EQ(surface->grey, 255) << "moving keeps the grey";
}

TEST_F(MeasurementPatchTest, WithoutDisplaysOnlyRaisesWhereItWas) {
  surface->displayList.clear();
  patch.show(300);
  EXPECT_EQ(surface->placements, 0);
  EXPECT_FALSE(surface->frame);

  // Brings the displays back, so that the square has a place before they vanish again.
  SetUp();
  patch.show(300);
  patch.hide();
  surface->displayList.clear();
  patch.show(300);
  EXPECT_TRUE(surface->visible);
  EXPECT_EQ(surface->frame, (RootRect{1800, 24, 96, 96}));
  // The frame is still known, but there is no display left to measure it against.
  EXPECT_FALSE(patch.normalizedCenter(300));
}

}  // namespace
}  // namespace tavrin
