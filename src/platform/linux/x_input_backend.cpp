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
  levels_ = false;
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
    if (perKeycode >= 2 && keepsBorrowedSymbols(keycode, row[0], row[1])) {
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
  levels_ = true;
  // The first key that types a character wins, as the layout lists them.
  for (const auto& [cp, key] : candidates) ownKeys_.emplace(cp, key);
}

// Whether a keycode borrowed by an earlier text still carries the symbols it was given (a
// layout change replaces the whole keymap); one that does not is forgotten.
bool XInputBackend::keepsBorrowedSymbols(uint8_t keycode, uint32_t level1, uint32_t level2) {
  const auto given = symbols_.find(keycode);
  if (given == symbols_.end()) return false;
  if (given->second == std::array<uint32_t, 2>{level1, level2}) return true;
  forget(keycode);
  return false;
}

// Drops what the backend knows about a borrowed keycode, wiping the symbols and code points it
// was given (they may come from a password) rather than leaving them in freed memory.
void XInputBackend::forget(uint8_t keycode) {
  if (const auto given = symbols_.find(keycode); given != symbols_.end()) {
    given->second = {0, 0};
    symbols_.erase(given);
  }
  const auto kept = std::remove_if(assigned_.begin(), assigned_.end(),
                                   [&](const auto& entry) { return entry.second.keycode == keycode; });
  if (kept != assigned_.end()) explicit_bzero(&*kept, size_t(assigned_.end() - kept) * sizeof *kept);
  assigned_.erase(kept, assigned_.end());
  lastTap_.erase(Slot{keycode, 0});
  lastTap_.erase(Slot{keycode, 1});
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

void XInputBackend::mapKeycodes(const std::set<uint8_t>& keycodes) {
  // One keymap change per run of consecutive keycodes (the spare keys are handed out in order,
  // so a chunk's new symbols usually make one change, and clients re-read the keymap once).
  const std::vector<uint8_t> sorted(keycodes.begin(), keycodes.end());
  size_t begin = 0;
  while (begin < sorted.size()) {
    size_t end = begin + 1;
    while (end < sorted.size() && sorted[end] == sorted[end - 1] + 1) ++end;
    std::vector<xcb_keysym_t> syms;
    for (size_t i = begin; i < end; ++i) {
      const auto given = symbols_.find(sorted[i]);
      const std::array<uint32_t, 2> pair = given == symbols_.end() ? std::array<uint32_t, 2>{} : given->second;
      syms.insert(syms.end(), pair.begin(), pair.end());
    }
    xcb_change_keyboard_mapping(conn_->get(), uint8_t(end - begin), sorted[begin], kSymbolsPerKeycode, syms.data());
    begin = end;
  }
}

// The borrowed key of a code point the layout lacks: the one it already has, else the one
// tapped longest ago, once its reuse gap has passed (a client reading the keymap late must
// still find the symbol its earlier key event was typed with).
std::optional<XInputBackend::Slot> XInputBackend::borrowKeycode(char32_t cp, Batch& batch) {
  if (spare_.empty()) return std::nullopt;
  if (auto slot = usableSlotOf(cp)) {
    markPending(*slot);
    return slot;
  }
  const Slot slot = leastRecentlyTapped();
  if (lastTapOf(slot) == kTapPending) send(batch);  // every borrowed key is in this chunk: type it first
  if (const auto last = lastTapOf(slot); last != kNeverTapped) {
    const auto since = std::chrono::steady_clock::now() - last;
    if (since < kKeycodeReuseGap) {
      send(batch);
      std::this_thread::sleep_for(kKeycodeReuseGap - since);
    }
  }
  give(slot, cp);
  batch.changes.insert(slot.keycode);
  return slot;
}

// The key a code point was given earlier, if it still types it. Without the second level (a
// modifier held) only a key whose two levels carry the same symbol does, whatever is held.
std::optional<XInputBackend::Slot> XInputBackend::usableSlotOf(char32_t cp) const {
  const auto it = std::find_if(assigned_.begin(), assigned_.end(), [cp](const auto& e) { return e.first == cp; });
  if (it == assigned_.end()) return std::nullopt;
  if (levels_) return it->second;
  const auto& pair = symbols_.at(it->second.keycode);
  if (it->second.level == 0 && pair[0] == pair[1]) return it->second;
  return std::nullopt;
}

// Without the second level, a key's two levels are given and tapped as one.
std::chrono::steady_clock::time_point XInputBackend::lastTapOf(Slot slot) const {
  auto at = [&](Slot s) {
    const auto it = lastTap_.find(s);
    return it == lastTap_.end() ? kNeverTapped : it->second;
  };
  return levels_ ? at(slot) : std::max(at(Slot{slot.keycode, 0}), at(Slot{slot.keycode, 1}));
}

void XInputBackend::markPending(Slot slot) {
  lastTap_[slot] = kTapPending;
  if (!levels_) lastTap_[Slot{slot.keycode, 1}] = kTapPending;
}

// The borrowed key never tapped yet, else the one whose last tap lies furthest back.
XInputBackend::Slot XInputBackend::leastRecentlyTapped() const {
  Slot best{spare_.front(), 0};
  for (uint8_t keycode : spare_) {
    for (uint8_t level = 0; level < (levels_ ? 2 : 1); ++level) {
      const Slot slot{keycode, level};
      if (lastTapOf(slot) < lastTapOf(best)) best = slot;
    }
  }
  return best;
}

// Gives `slot` the code point's symbol. A key's other level keeps its symbol (or repeats this
// one while it has none); without the second level both levels get it.
void XInputBackend::give(Slot slot, char32_t cp) {
  const uint32_t sym = keysymFor(cp);
  std::erase_if(assigned_, [&](const auto& e) {
    return e.second.keycode == slot.keycode && (e.second.level == slot.level || !levels_);
  });
  auto [given, fresh] = symbols_.try_emplace(slot.keycode, std::array<uint32_t, 2>{sym, sym});
  if (!fresh) {
    if (levels_) given->second[slot.level] = sym;
    else given->second = {sym, sym};
  }
  assigned_.emplace_back(cp, slot);
  markPending(slot);
}

// Maps the batch's new symbols in, then taps its keys in order. When borrowed keys were
// tapped, waits until the server has taken the taps: their reuse gap starts from there, not
// from a send that a busy server may process much later.
void XInputBackend::send(Batch& batch) {
  mapKeycodes(batch.changes);
  batch.changes.clear();
  for (const OwnKey& key : batch.taps) {
    if (key.shift) queueFake(XCB_KEY_PRESS, shiftKeycode_);
    queueFake(XCB_KEY_PRESS, key.keycode);
    queueFake(XCB_KEY_RELEASE, key.keycode);
    if (key.shift) queueFake(XCB_KEY_RELEASE, shiftKeycode_);
  }
  // The keys tapped spell the text.
  if (!batch.taps.empty()) explicit_bzero(batch.taps.data(), batch.taps.size() * sizeof batch.taps[0]);
  batch.taps.clear();
  xcb_flush(conn_->get());
  if (std::none_of(lastTap_.begin(), lastTap_.end(), [](const auto& e) { return e.second == kTapPending; })) return;
  sync();
  const auto now = std::chrono::steady_clock::now();
  for (auto& [slot, at] : lastTap_)
    if (at == kTapPending) at = now;
}

size_t XInputBackend::typeText(std::u32string_view text) {
  if (!typing_) beginTyping();
  size_t untyped = 0;
  Batch batch;
  for (char32_t cp : text) {
    if (auto own = ownKeys_.find(cp); own != ownKeys_.end()) {
      batch.taps.push_back(own->second);
    } else if (auto slot = borrowKeycode(cp, batch)) {
      batch.taps.push_back(OwnKey{slot->keycode, slot->level == 1});
      runBorrowed_.insert(slot->keycode);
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
  runBorrowed_.clear();
  typing_ = false;
}

// The wait keeps the promise every borrowed key makes to clients that read the keymap late
// (toolkits re-read it at the next key press after the change notice): clearing a key right
// after the server took its tap would let such a client look up the key's symbol after it was
// gone, and the character would never reach the lock screen.
void XInputBackend::finishSecretTyping() {
  std::set<uint8_t> keycodes;
  keycodes.swap(runBorrowed_);
  finishTyping();
  if (keycodes.empty()) return;
  auto lastTap = kNeverTapped;
  for (uint8_t keycode : keycodes)
    for (uint8_t level : {0, 1}) lastTap = std::max(lastTap, lastTapOf(Slot{keycode, level}));
  if (lastTap == kTapPending) {  // not expected: each typeText's send waits for its taps
    sync();
    lastTap = std::chrono::steady_clock::now();
  }
  if (lastTap != kNeverTapped) std::this_thread::sleep_until(lastTap + kKeycodeReuseGap);
  for (uint8_t keycode : keycodes) symbols_[keycode] = {0, 0};
  mapKeycodes(keycodes);
  for (uint8_t keycode : keycodes) forget(keycode);
  sync();
}

XInputBackend::~XInputBackend() {
  std::set<uint8_t> keycodes;
  for (auto& [keycode, pair] : symbols_) {
    pair = {0, 0};
    keycodes.insert(keycode);
  }
  mapKeycodes(keycodes);
  xcb_flush(conn_->get());
  if (!assigned_.empty()) explicit_bzero(assigned_.data(), assigned_.size() * sizeof assigned_[0]);
}

void XInputBackend::sync() {
  auto reply = xreply(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()),
                                                nullptr));
}

}  // namespace tavrin
