/*
 * Turns a keyboard description into a label table by Mac key code and relays layout changes.
 * current() reads the description through the KeyboardMap and hands it to fromDescription(), which
 * passes both texts of a key through labelText(). No state is kept between calls.
 */
#include "hostcore/key_layout.h"

#include "hostcore/mac_keys.h"
#include "platform/utf8.h"

namespace tavrin::KeyLayout {
namespace {

constexpr size_t kMaxLabelUnits = 4;

}  // namespace

std::string labelText(const std::string& text) {
  const std::u32string codePoints = Utf8::decode(text);
  // A character outside the basic plane takes two units, so two emoji fit and three give an empty
  // label.
  if (codePoints.empty() || Utf8::utf16Length(codePoints) > kMaxLabelUnits) return {};
  for (char32_t cp : codePoints)
    if (cp < 0x20 || cp == 0x7F) return {};
  return text;
}

KeyLayoutInfo fromDescription(const KeyboardDescription& description) {
  KeyLayoutInfo info;
  info.sourceID = "xkb:" + description.layout;
  if (!description.variant.empty()) info.sourceID += ":" + description.variant;
  info.sourceName = description.layoutName;
  info.jis = description.model == "jp106" || description.layout == "jp";
  // Counting upwards is what keeps the labels in ascending key code order.
  for (uint16_t code = 0; code <= kMaxKeyCode; ++code) {
    const auto evdev = MacKeys::evdevCode(code);
    if (!evdev) continue;
    const auto it = description.keys.find(*evdev);
    if (it == description.keys.end()) continue;
    KeyLayoutInfo::Label label{code, labelText(it->second.normal), labelText(it->second.shift)};
    if (label.normal.empty() && label.shift.empty()) continue;
    info.labels.push_back(std::move(label));
  }
  return info;
}

std::optional<KeyLayoutInfo> current(KeyboardMap& map) {
  const auto description = map.read();
  if (!description) return std::nullopt;
  return fromDescription(*description);
}

std::unique_ptr<KeyboardMap::Watch> observeChanges(KeyboardMap& map, Poster post,
                                                   std::function<void()> callback) {
  // Each posted job shares ownership of the callback, so one still pending when the watch goes
  // away can run without dangling.
  auto shared = std::make_shared<std::function<void()>>(std::move(callback));
  return map.watch([post = std::move(post), shared] { post([shared] { (*shared)(); }); });
}

}  // namespace tavrin::KeyLayout
