// Under Xvfb: the pointer position, the display list and the cursor image as the session reads
// them while it streams.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/x_desktop_queries.h"

namespace tavrin {
namespace {

TEST(XDesktopQueries, PointerDisplaysAndCursorImage) {
  auto desktop = XDesktopQueries::open();
  ASSERT_TRUE(desktop) << "needs an X server";
  ASSERT_EQ(std::system("xdotool mousemove 321 123"), 0);
  const auto pointer = desktop->pointer();
  ASSERT_TRUE(pointer.has_value());
  EXPECT_EQ(*pointer, std::make_pair(321.0, 123.0));

  const auto displays = desktop->displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(displays[0].width, 1920u);

  const auto cursor = desktop->cursor();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_GT(cursor->width, 0u);
  EXPECT_EQ(cursor->argb.size(), size_t(cursor->width) * cursor->height);
  const std::string png = encodeCursorPng(*cursor);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(encodeCursorPng(CursorImage{}).empty());
}

}  // namespace
}  // namespace tavrin
