#include "platform/linux/x_input_backend.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <string.h>  // explicit_bzero
#include <thread>

#include "platform/linux/x_displays.h"

namespace tavrin {
namespace {

constexpr uint32_t kKeycodeOffset = 8;  // X keycode = evdev + 8
constexpr uint8_t kSymbolsPerKeycode = 2;

int16_t toInt16(int32_t v) { return int16_t(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

}  // namespace

std::shared_ptr<XInputBackend> XInputBackend::open(const char* display,
                                                   std::set<uint32_t> reservedEvdevCodes) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn->get(), &xcb_test_id);
  if (ext == nullptr || !ext->present) return nullptr;
  return std::shared_ptr<XInputBackend>(
      new XInputBackend(std::move(conn), std::move(reservedEvdevCodes)));
}

uint32_t XInputBackend::keysymFor(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000u | uint32_t(cp);
}

std::optional<PointerPosition> XInputBackend::pointerPosition() {
  auto reply = xreply(xcb_query_pointer_reply(
      conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
  if (!reply) return std::nullopt;
  return PointerPosition{reply->root_x, reply->root_y};
}

std::vector<DisplayInfo> XInputBackend::displays() {
  const auto now = std::chrono::steady_clock::now();
  if (displayCache_.empty() || now - displaysReadAt_ >= kDisplayListReuse) {
    displayCache_ = listXDisplays(*conn_);
    displaysReadAt_ = now;
  }
  return displayCache_;
}

void XInputBackend::fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  xcb_test_fake_input(conn_->get(), type, detail, XCB_CURRENT_TIME, conn_->root(), x, y, 0);
  xcb_flush(conn_->get());
}

void XInputBackend::movePointer(int32_t x, int32_t y) {
  fake(XCB_MOTION_NOTIFY, 0, toInt16(x), toInt16(y));
}

void XInputBackend::button(uint8_t xButton, bool down) {
  fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xButton);
}

void XInputBackend::key(uint32_t evdevCode, bool down) {
  const uint32_t keycode = evdevCode + kKeycodeOffset;
  if (keycode > 255) return;
  fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(keycode));
}

void XInputBackend::findSpareKeycodes() {
  spare_.clear();
  nextSpare_ = 0;
  const xcb_setup_t* setup = xcb_get_setup(conn_->get());
  const uint8_t first = setup->min_keycode;
  const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  auto reply = xreply(xcb_get_keyboard_mapping_reply(
      conn_->get(), xcb_get_keyboard_mapping(conn_->get(), first, count), nullptr));
  if (!reply) return;
  const int perKeycode = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int total = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  // The lowest keycode (8) is left alone: some servers treat it specially.
  for (int i = 1; i < count && (i + 1) * perKeycode <= total; ++i) {
    const uint32_t keycode = first + uint32_t(i);
    if (keycode >= kKeycodeOffset && reserved_.count(keycode - kKeycodeOffset)) continue;
    const bool empty = std::all_of(syms + i * perKeycode, syms + (i + 1) * perKeycode,
                                   [](xcb_keysym_t s) { return s == 0; });
    if (empty) spare_.push_back(uint8_t(keycode));
  }
}

void XInputBackend::mapKeycode(uint8_t keycode, uint32_t keysym) {
  const xcb_keysym_t syms[kSymbolsPerKeycode] = {keysym, keysym};
  xcb_change_keyboard_mapping(conn_->get(), 1, keycode, kSymbolsPerKeycode, syms);
}

bool XInputBackend::typeCodePoint(char32_t cp) {
  if (!typing_) {
    findSpareKeycodes();
    typing_ = true;
  }
  if (spare_.empty()) return false;
  uint8_t keycode = 0;
  auto it = std::find_if(assigned_.begin(), assigned_.end(),
                         [cp](const auto& entry) { return entry.first == cp; });
  if (it != assigned_.end()) {
    keycode = it->second;
  } else {
    keycode = spare_[nextSpare_++ % spare_.size()];
    std::erase_if(assigned_, [&](const auto& entry) { return entry.second == keycode; });
    if (auto at = assignedAt_.find(keycode); at != assignedAt_.end()) {
      const auto since = std::chrono::steady_clock::now() - at->second;
      if (since < kKeycodeReuseGap) std::this_thread::sleep_for(kKeycodeReuseGap - since);
    }
    mapKeycode(keycode, keysymFor(cp));
    assigned_.emplace_back(cp, keycode);
    assignedAt_[keycode] = std::chrono::steady_clock::now();
  }
  fake(XCB_KEY_PRESS, keycode);
  fake(XCB_KEY_RELEASE, keycode);
  return true;
}

void XInputBackend::finishTyping() {
  for (const auto& [keycode, at] : assignedAt_) mapKeycode(keycode, 0);
  xcb_flush(conn_->get());
  if (!assigned_.empty()) explicit_bzero(assigned_.data(), assigned_.size() * sizeof assigned_[0]);
  assigned_.clear();
  assignedAt_.clear();
  typing_ = false;
}

void XInputBackend::sync() {
  auto reply = xreply(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()),
                                                nullptr));
}

}  // namespace tavrin
