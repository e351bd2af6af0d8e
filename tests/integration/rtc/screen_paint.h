#pragma once
// Known pictures on the X server's root window for the stream tests.

#include <cstdint>

namespace tavrin::test {

// Red, green, blue and white quadrants over the whole root window, the pointer in the white
// quadrant's corner. A gtest failure when there is no X server.
void paintQuadrants();

// The whole root window in one colour (0xRRGGBB); returns the MonoClock time the server had
// painted it (0 without an X server).
uint64_t paintAll(uint32_t pixel);

// The whole root window in random pixels (the same picture for the same seed): a picture
// whose every frame is large.
void paintNoise(uint32_t seed);

}  // namespace tavrin::test
