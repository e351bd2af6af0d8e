#include "hostcore/mac_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrin {
namespace {

using namespace MacKeys;

TEST(MacKeys, PositionsMapToEvdev) {
  const std::pair<uint16_t, uint32_t> cases[] = {
      {0, 30},    {6, 44},    {16, 21},   {50, 41},   {10, 86},  // A, Z, Y, grave, ISO extra key
      {36, 28},   {51, 14},   {53, 1},    {48, 15},   {49, 57},  // Return, Delete, Esc, Tab, Space
      {56, 42},   {60, 54},   {59, 29},   {55, 29},   {54, 97},  // Shift, Control, Command
      {58, 56},   {61, 100},  {63, 194},  {105, 183}, {90, 190},  // Option, Fn -> F24, F13, F20
      {122, 59},  {111, 88},  {117, 111}, {114, 110}, {123, 105},  // F1, F12, Fwd Del, Help
      {82, 82},   {92, 73},   {76, 96},   {71, 69},   {93, 124},  // keypad, Clear, Yen
      {94, 89},   {102, 123}, {104, 122}};                         // Ro, Eisu, Kana
  for (const auto& [mac, evdev] : cases) EXPECT_EQ(evdevCode(mac), evdev) << mac;
  for (uint16_t none : {52, 66, 68, 70, 77, 108, 112, 127, 128, 1000}) EXPECT_FALSE(evdevCode(none));
}

TEST(MacKeys, NoTwoPrintingKeysShareAPosition) {
  // Only the Command keys double up, on the Control keys.
  std::set<uint32_t> seen;
  int shared = 0;
  for (uint16_t code = 0; code < 128; ++code)
    if (auto e = evdevCode(code); e && !seen.insert(*e).second) ++shared;
  EXPECT_EQ(shared, 2);
}

TEST(MacKeys, ImplicitFlags) {
  EXPECT_EQ(implicitFlags(125), 0xa00000u);
  EXPECT_EQ(implicitFlags(122), 0x800000u);
  EXPECT_EQ(implicitFlags(83), 0x200000u);
  EXPECT_EQ(implicitFlags(105), 0u);
  EXPECT_EQ(implicitFlags(63), 0u);
}

}  // namespace
}  // namespace tavrin
