/*
 * Checks how a keyboard description, keyed by evdev position, becomes a list of labels keyed by
 * Mac key code, and how changes to the keyboard are reported. Most tests build a
 * KeyboardDescription by hand and pass it to KeyLayout::fromDescription; the later ones go through
 * a FakeKeyboardMap, which can lack a description and can signal a change. The work of a change
 * signal is handed to a poster and runs only when the poster's owner runs it.
 */
#include "hostcore/key_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_keyboard_map.h"

namespace tavrin {
namespace {

using Label = KeyLayoutInfo::Label;
using testing::ElementsAre;

// evdev codes of a few positions: A 30, Z 44, Y 21, Return 28, Space 57, Esc 1, KP1 79, 1 2.
KeyboardDescription usKeyboard() {
  KeyboardDescription d;
  d.model = "pc105";
  d.layout = "us";
  d.layoutName = "English (US)";
  // Each position has its plain text and its text with Shift. 79 has no plain text, to show that
  // one usable text is enough to keep a key.
  d.keys = {{30, {"a", "A"}}, {44, {"z", "Z"}}, {21, {"y", "Y"}}, {28, {"\r", "\r"}},
            {57, {" ", " "}}, {1, {"\x1b", "\x1b"}}, {79, {"", "1"}}, {2, {"1", "!"}},
            {250, {"x", "X"}}};  // a position no Mac key names
  return d;
}

// A key is kept if at least one of its two texts survives, as keypad 1 does with only its shifted
// text. Return and Escape lose both and drop out, and position 250 drops out because it has no Mac
// code.
TEST(KeyLayout, LabelsFollowMacCodesAndLeaveOutControlKeys) {
  const KeyLayoutInfo info = KeyLayout::fromDescription(usKeyboard());
  EXPECT_EQ(info.sourceID, "xkb:us");
  EXPECT_EQ(info.sourceName, "English (US)");
  EXPECT_FALSE(info.jis);
  // Ascending Mac codes: A 0, Z 6, Y 16, 1 18, Space 49, keypad 1 83. Return and Escape
  // produce control characters and are absent.
  EXPECT_THAT(info.labels, ElementsAre(Label{0, "a", "A"}, Label{6, "z", "Z"}, Label{16, "y", "Y"},
                                       Label{18, "1", "!"}, Label{49, " ", " "},
                                       Label{83, "", "1"}));
}

// The limit is four UTF-16 units, so two emoji just fit. A text over the limit, or with a control
// character anywhere in it, becomes empty as a whole; it is not shortened or filtered.
TEST(KeyLayout, LabelTextsAreShortAndPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a", "a"},
      {"\xC3\xA9", "\xC3\xA9"},                       // é
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},  // 4 UTF-16 units
      {"abcde", ""},                                  // 5 units: too long
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80!", ""},     // 5 units
      {"\t", ""}, {"\x7f", ""}, {"a\x08", ""}, {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(KeyLayout::labelText(text), expected) << text;
}

// The ID is "xkb:" and the layout, with ":" and the variant added only when there is one. Either
// the jp106 model or the jp layout is enough to count as JIS.
TEST(KeyLayout, LayoutIdAndJis) {
  struct Case {
    const char* model;
    const char* layout;
    const char* variant;
    const char* id;
    bool jis;
  } cases[] = {
      {"pc105", "de", "", "xkb:de", false},
      {"pc105", "de", "nodeadkeys", "xkb:de:nodeadkeys", false},
      {"jp106", "jp", "", "xkb:jp", true},
      {"jp106", "us", "", "xkb:us", true},  // a JIS keyboard whatever the layout
      {"pc105", "jp", "", "xkb:jp", true},
  };
  for (const auto& c : cases) {
    KeyboardDescription d;
    d.model = c.model, d.layout = c.layout, d.variant = c.variant;
    const auto info = KeyLayout::fromDescription(d);
    EXPECT_EQ(info.sourceID, c.id);
    EXPECT_EQ(info.jis, c.jis) << c.model << " " << c.layout;
  }
}

TEST(KeyLayout, CurrentReadsTheMapAndEqualReadsCompareEqual) {
  FakeKeyboardMap map;
  // Without a description in the map there is no layout, and the result is empty.
  EXPECT_FALSE(KeyLayout::current(map));
  map.description = usKeyboard();
  const auto first = KeyLayout::current(map);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, KeyLayout::current(map));
  // Only key texts change here while the layout name stays "us", so the comparison has to look at
  // the labels; the ID alone would miss it.
  map.description->keys[21] = {"z", "Z"};  // German: y and z swap places
  map.description->keys[44] = {"y", "Y"};
  EXPECT_NE(first, KeyLayout::current(map));
}

// A change only queues the callback through the poster; here the queue is a vector that the test
// runs by hand, so it can see that nothing ran before. The token is the subscription: once it is
// reset, a further change queues nothing.
TEST(KeyLayout, ObserverRunsThroughThePosterUntilTheTokenGoes) {
  FakeKeyboardMap map;
  std::vector<std::function<void()>> posted;
  int calls = 0;
  auto token = KeyLayout::observeChanges(
      map, [&](std::function<void()> work) { posted.push_back(std::move(work)); },
      [&] { ++calls; });
  map.notifyChange();
  EXPECT_EQ(calls, 0);  // not on the notifying thread
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(calls, 1);
  token.reset();
  map.notifyChange();
  EXPECT_EQ(posted.size(), 1u);
}

}  // namespace
}  // namespace tavrin
