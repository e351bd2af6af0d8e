#include "platform/linux/x_input_backend.h"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <string.h>  // explicit_bzero
#include <thread>

#include "platform/linux/x_displays.h"

namespace tavrin {
namespace {

constexpr uint32_t kKeycodeOffset = 8;  // X keycode = evdev + 8
constexpr uint8_t kSymbolsPerKeycode = 2;
constexpr xcb_keysym_t kShiftLeftKeysym = 0xFFE1;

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

void XInputBackend::queueFake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  xcb_test_fake_input(conn_->get(), type, detail, XCB_CURRENT_TIME, conn_->root(), x, y, 0);
}

void XInputBackend::fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  queueFake(type, detail, x, y);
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

// Reads the keymap once per typing run: the keycodes without any symbol (free to borrow) and,
// when no modifier or second layout group is active, the keys that already type a character.
void XInputBackend::beginTyping() {
  spare_.clear();
  ownKeys_.clear();
  typing_ = true;
  const xcb_setup_t* setup = xcb_get_setup(conn_->get());
  const uint8_t first = setup->min_keycode;
  const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  auto reply = xreply(xcb_get_keyboard_mapping_reply(
      conn_->get(), xcb_get_keyboard_mapping(conn_->get(), first, count), nullptr));
  if (!reply) return;
  const int perKeycode = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int total = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  std::optional<uint8_t> shiftKeycode;
  std::vector<std::pair<char32_t, OwnKey>> candidates;
  // The lowest keycode (8) is left alone: some servers treat it specially.
  for (int i = 1; i < count && (i + 1) * perKeycode <= total; ++i) {
    const uint8_t keycode = uint8_t(first + i);
    const xcb_keysym_t* row = syms + i * perKeycode;
    if (keepsBorrowedSymbol(keycode, row[0])) {
      spare_.push_back(keycode);
      continue;
    }
    if (std::all_of(row, row + perKeycode, [](xcb_keysym_t s) { return s == 0; })) {
      if (!(keycode >= kKeycodeOffset && reserved_.count(keycode - kKeycodeOffset))) spare_.push_back(keycode);
      continue;
    }
    if (row[0] == kShiftLeftKeysym && !shiftKeycode) shiftKeycode = keycode;
    for (int level = 0; level < std::min(perKeycode, 2); ++level) {
      if (isKeypadKeysym(row[level])) continue;  // they follow Num Lock
      const char32_t cp = xkb_keysym_to_utf32(row[level]);
      if (cp >= 0x20 && cp != 0x7F) candidates.push_back({cp, OwnKey{keycode, level == 1}});
    }
  }
  if (!shiftKeycode || !layoutKeysUsable()) return;
  shiftKeycode_ = *shiftKeycode;
  // The first key that types a character wins, as the layout lists them.
  for (const auto& [cp, key] : candidates) ownKeys_.emplace(cp, key);
}

// Whether a keycode borrowed by an earlier text still carries the symbol it was given (a layout
// change replaces the whole keymap); one that does not is forgotten.
bool XInputBackend::keepsBorrowedSymbol(uint8_t keycode, uint32_t keysym) {
  auto it = std::find_if(assigned_.begin(), assigned_.end(), [&](const auto& e) { return e.second == keycode; });
  if (it == assigned_.end()) return false;
  if (keysymFor(it->first) == keysym) return true;
  assigned_.erase(it);
  assignedAt_.erase(keycode);
  return false;
}

// Own keys type what the core keymap's first group says only while no modifier is held and
// the first layout group is active; otherwise every character goes through a borrowed key.
bool XInputBackend::layoutKeysUsable() {
  auto reply = xreply(xcb_query_pointer_reply(
      conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
  if (!reply) return false;
  constexpr uint16_t kNumLock = XCB_MOD_MASK_2;
  constexpr uint16_t kModifiersAndGroup = 0x60FF & ~kNumLock;
  return (reply->mask & kModifiersAndGroup) == 0;
}

bool XInputBackend::isKeypadKeysym(uint32_t keysym) { return keysym >= 0xFF80 && keysym <= 0xFFBD; }

void XInputBackend::mapKeycodes(std::vector<std::pair<uint8_t, uint32_t>> changes) {
  // One keymap change per run of consecutive keycodes (the spare keys are handed out in order,
  // so a chunk's new symbols usually make one change, and clients re-read the keymap once).
  std::sort(changes.begin(), changes.end());
  size_t begin = 0;
  while (begin < changes.size()) {
    size_t end = begin + 1;
    while (end < changes.size() && changes[end].first == changes[end - 1].first + 1) ++end;
    std::vector<xcb_keysym_t> syms;
    for (size_t i = begin; i < end; ++i) syms.insert(syms.end(), kSymbolsPerKeycode, changes[i].second);
    xcb_change_keyboard_mapping(conn_->get(), uint8_t(end - begin), changes[begin].first, kSymbolsPerKeycode,
                                syms.data());
    begin = end;
  }
}

// A spare keycode for a code point the layout lacks: the one it already has in this run, else
// the next in rotation, after its reuse gap (a client reading the keymap late must still find
// the symbol its earlier key event was typed with).
std::optional<uint8_t> XInputBackend::borrowKeycode(char32_t cp, Batch& batch) {
  if (spare_.empty()) return std::nullopt;
  auto it = std::find_if(assigned_.begin(), assigned_.end(), [cp](const auto& entry) { return entry.first == cp; });
  if (it != assigned_.end()) return it->second;
  const uint8_t keycode = leastRecentlyBorrowed();
  const bool inBatch = std::any_of(batch.changes.begin(), batch.changes.end(),
                                   [&](const auto& change) { return change.first == keycode; });
  if (inBatch) send(batch);  // every spare keycode is used by this chunk: type what is ready first
  if (auto at = assignedAt_.find(keycode); at != assignedAt_.end()) {
    const auto since = std::chrono::steady_clock::now() - at->second;
    if (since < kKeycodeReuseGap) {
      send(batch);
      std::this_thread::sleep_for(kKeycodeReuseGap - since);
    }
  }
  std::erase_if(assigned_, [&](const auto& entry) { return entry.second == keycode; });
  assigned_.emplace_back(cp, keycode);
  assignedAt_[keycode] = std::chrono::steady_clock::now();
  batch.changes.emplace_back(keycode, keysymFor(cp));
  return keycode;
}

// A spare keycode never borrowed yet, else the one whose symbol was given longest ago.
uint8_t XInputBackend::leastRecentlyBorrowed() const {
  uint8_t best = spare_.front();
  std::optional<std::chrono::steady_clock::time_point> bestAt;
  for (uint8_t keycode : spare_) {
    const auto at = assignedAt_.find(keycode);
    if (at == assignedAt_.end()) return keycode;
    if (!bestAt || at->second < *bestAt) {
      best = keycode;
      bestAt = at->second;
    }
  }
  return best;
}

// Maps the batch's new symbols in, then taps its keys in order.
void XInputBackend::send(Batch& batch) {
  mapKeycodes(std::move(batch.changes));
  batch.changes.clear();
  for (const OwnKey& key : batch.taps) {
    if (key.shift) queueFake(XCB_KEY_PRESS, shiftKeycode_);
    queueFake(XCB_KEY_PRESS, key.keycode);
    queueFake(XCB_KEY_RELEASE, key.keycode);
    if (key.shift) queueFake(XCB_KEY_RELEASE, shiftKeycode_);
  }
  batch.taps.clear();
  xcb_flush(conn_->get());
}

size_t XInputBackend::typeText(std::u32string_view text) {
  if (!typing_) beginTyping();
  size_t untyped = 0;
  Batch batch;
  for (char32_t cp : text) {
    if (auto own = ownKeys_.find(cp); own != ownKeys_.end()) {
      batch.taps.push_back(own->second);
    } else if (auto keycode = borrowKeycode(cp, batch)) {
      batch.taps.push_back(OwnKey{*keycode, false});
    } else {
      ++untyped;
    }
  }
  send(batch);
  return untyped;
}

// The borrowed keycodes keep their symbols until a later text needs them or the backend goes:
// a client that reads the keymap late (a busy machine) must still find what its last key
// events were typed with.
void XInputBackend::finishTyping() {
  ownKeys_.clear();
  typing_ = false;
}

XInputBackend::~XInputBackend() {
  std::vector<std::pair<uint8_t, uint32_t>> clear;
  for (const auto& [keycode, at] : assignedAt_) clear.emplace_back(keycode, 0);
  mapKeycodes(std::move(clear));
  xcb_flush(conn_->get());
  if (!assigned_.empty()) explicit_bzero(assigned_.data(), assigned_.size() * sizeof assigned_[0]);
}

void XInputBackend::sync() {
  auto reply = xreply(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()),
                                                nullptr));
}

}  // namespace tavrin
