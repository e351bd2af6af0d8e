#pragma once
// A PatchSurface that records what it was asked: the square's place, grey and visibility.

#include "platform/patch_surface.h"

namespace tavrin {

class FakePatchSurface final : public PatchSurface {
 public:
  std::vector<DisplayInfo> displays() override { return displayList; }
  std::optional<RootRect> workArea() override { return area; }
  void place(int32_t x, int32_t y, int32_t side) override {
    frame = RootRect{x, y, side, side};
    visible = true;
    ++placements;
  }
  void paint(uint8_t value) override {
    grey = value;
    ++paints;
  }
  void hide() override { visible = false; }

  std::vector<DisplayInfo> displayList;
  std::optional<RootRect> area;
  std::optional<RootRect> frame;
  std::optional<uint8_t> grey;
  bool visible = false;
  int placements = 0;
  int paints = 0;
};

}  // namespace tavrin
