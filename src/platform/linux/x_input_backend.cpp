#include "platform/linux/x_input_backend.h"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <span>
#include <string.h>  // explicit_bzero
#include <thread>

#include "platform/linux/x_displays.h"
#include "platform/linux/x_keyboard_map.h"
#include "platform/platform_log.h"

namespace tavrin {
namespace {

constexpr uint32_t kKeycodeOffset = 8;  // X keycode = evdev + 8
constexpr uint8_t kSymbolsPerKeycode = 2;
constexpr xcb_keysym_t kShiftLeftKeysym = 0xFFE1;

int16_t toInt16(int32_t v) { return int16_t(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// The server's core keymap as it is now.
class CoreKeymap {
 public:
  explicit CoreKeymap(const XConnection& conn)
      : first_(xcb_get_setup(conn.get())->min_keycode),
        count_(xcb_get_setup(conn.get())->max_keycode - first_ + 1),
        reply_(xreply(xcb_get_keyboard_mapping_reply(
            conn.get(), xcb_get_keyboard_mapping(conn.get(), first_, uint8_t(count_)), nullptr))) {}

  bool valid() const { return reply_ != nullptr; }
  uint8_t first() const { return first_; }
  int count() const { return count_; }
  // The symbols on a keycode; empty outside the keymap.
  std::span<const xcb_keysym_t> row(uint8_t keycode) const {
    if (!reply_ || keycode < first_) return {};
    const int perKeycode = reply_->keysyms_per_keycode;
    const int index = keycode - first_;
    if ((index + 1) * perKeycode > xcb_get_keyboard_mapping_keysyms_length(reply_.get())) return {};
    return {xcb_get_keyboard_mapping_keysyms(reply_.get()) + index * perKeycode, size_t(perKeycode)};
  }
  static bool empty(std::span<const xcb_keysym_t> row) {
    return std::all_of(row.begin(), row.end(), [](xcb_keysym_t s) { return s == 0; });
  }

 private:
  uint8_t first_;
  int count_;
  XReply<xcb_get_keyboard_mapping_reply_t> reply_;
};

// The keycodes the layout last loaded into the server (as its rules names name it) puts a
// symbol on; nullopt when the server names no layout or the names do not compile.
std::optional<std::set<uint8_t>> layoutKeycodes(const XConnection& conn) {
  const auto names = xkbRulesNames(conn);
  if (names.size() < 3 || names[2].empty()) return std::nullopt;
  auto field = [&](size_t i) { return i < names.size() ? names[i].c_str() : ""; };
  const xkb_rule_names rmlvo{field(0), field(1), field(2), field(3), field(4)};
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
  if (!context) return std::nullopt;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_names(context.get(), &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
  if (!keymap) return std::nullopt;
  xkb_keymap* km = keymap.get();
  std::set<uint8_t> keycodes;
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(km); kc <= xkb_keymap_max_keycode(km) && kc <= 255; ++kc) {
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(km, kc); ++layout) {
      for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(km, kc, layout); ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(km, kc, layout, level, &syms) > 0) keycodes.insert(uint8_t(kc));
      }
    }
  }
  return keycodes;
}

}  // namespace

std::shared_ptr<XInputBackend> XInputBackend::open(const char* display,
                                                   std::set<uint32_t> reservedEvdevCodes) {
  auto conn = XConnection::open(display);
  if (!conn) return nullptr;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn->get(), &xcb_test_id);
  if (ext == nullptr || !ext->present) return nullptr;
  auto backend = std::shared_ptr<XInputBackend>(
      new XInputBackend(std::move(conn), display, std::move(reservedEvdevCodes)));
  backend->clearLeftovers();
  return backend;
}

// Clears the keys an earlier run listed and left with a symbol. A listed key the layout has a
// symbol for keeps it: a layout loaded since that run ended has replaced what it was given.
void XInputBackend::clearLeftovers() {
  const auto listed = record_.leftovers();
  if (!listed) return;
  if (!listed->empty()) {
    const CoreKeymap keymap(*conn_);
    const auto layout = layoutKeycodes(*conn_);
    std::set<uint8_t> keycodes;
    for (uint8_t keycode : *listed) {
      if (CoreKeymap::empty(keymap.row(keycode)) || (layout && layout->count(keycode))) continue;
      keycodes.insert(keycode);
    }
    mapKeycodes(keycodes);  // none of them is in symbols_: each gets no symbol
    sync();
    PlatformLog::info("input: keys an earlier run borrowed and left with a symbol, now cleared: " +
                      std::to_string(keycodes.size()));
  }
  record_.rewrite();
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
  const CoreKeymap keymap(*conn_);
  if (!keymap.valid()) return;
  std::optional<uint8_t> shiftKeycode;
  std::vector<std::pair<char32_t, OwnKey>> candidates;
  std::set<uint8_t> replaced;
  // The lowest keycode (8) is left alone: some servers treat it specially.
  for (int i = 1; i < keymap.count(); ++i) {
    const uint8_t keycode = uint8_t(keymap.first() + i);
    const auto row = keymap.row(keycode);
    if (row.empty()) break;
    if (symbols_.count(keycode)) {
      if (keepsBorrowedSymbols(keycode, row)) {
        spare_.push_back(keycode);
        continue;
      }
      forget(keycode);
      replaced.insert(keycode);
    }
    if (CoreKeymap::empty(row)) {
      if (!(keycode >= kKeycodeOffset && reserved_.count(keycode - kKeycodeOffset))) spare_.push_back(keycode);
      continue;
    }
    if (row[0] == kShiftLeftKeysym && !shiftKeycode) shiftKeycode = keycode;
    for (size_t level = 0; level < std::min<size_t>(row.size(), 2); ++level) {
      if (isKeypadKeysym(row[level])) continue;  // they follow Num Lock
      const char32_t cp = xkb_keysym_to_utf32(row[level]);
      if (cp >= 0x20 && cp != 0x7F) candidates.push_back({cp, OwnKey{keycode, level == 1}});
    }
  }
  record_.release(replaced);
  if (!shiftKeycode || !layoutKeysUsable()) return;
  shiftKeycode_ = *shiftKeycode;
  levels_ = true;
  // The first key that types a character wins, as the layout lists them.
  for (const auto& [cp, key] : candidates) ownKeys_.emplace(cp, key);
}

// Whether a borrowed keycode still carries the symbols it was given (a layout change replaces
// the whole keymap, and with it what the key was given).
bool XInputBackend::keepsBorrowedSymbols(uint8_t keycode, std::span<const uint32_t> row) const {
  const auto given = symbols_.find(keycode);
  if (given == symbols_.end() || row.size() < kSymbolsPerKeycode) return false;
  return given->second == std::array<uint32_t, 2>{row[0], row[1]};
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
  record_.hold(batch.changes);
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
  record_.release(keycodes);
}

// Clears the borrowed keys that still carry what they were given (a layout loaded since has put
// its own symbols on the others), then takes them all out of the record, once the server has
// taken the change.
XInputBackend::~XInputBackend() {
  if (!symbols_.empty()) {
    std::set<uint8_t> given;
    std::set<uint8_t> keycodes;
    const CoreKeymap keymap(*conn_);
    for (auto& [keycode, pair] : symbols_) {
      given.insert(keycode);
      if (keepsBorrowedSymbols(keycode, keymap.row(keycode))) keycodes.insert(keycode);
      pair = {0, 0};
    }
    mapKeycodes(keycodes);
    sync();
    record_.release(given);
  }
  if (!assigned_.empty()) explicit_bzero(assigned_.data(), assigned_.size() * sizeof assigned_[0]);
}

void XInputBackend::sync() {
  auto reply = xreply(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()),
                                                nullptr));
}

}  // namespace tavrin
