/*
 * Translates Mac key codes and event flags into evdev keys and modifier kinds. Keys go through one
 * constant table indexed by the Mac code, which both evdevCode and mappedEvdevCodes read. Flags
 * take a separate path: modifiersFor reduces a flag set to modifier kinds, leftKey picks a key for
 * a kind, and modifierOf and flagOf lead from a key back to a flag.
 */
#include "hostcore/mac_keys.h"

#include <array>

namespace tavrin::MacKeys {
namespace {

// evdev codes (linux/input-event-codes.h values), by name for readability.
enum Evdev : uint32_t {
  // Names without a value count up from the last explicit one, so k2 is 3 and kTab is 15; a name
  // inserted mid-run would shift those after it up to the next explicit value.
  kEsc = 1, k1 = 2, k2, k3, k4, k5, k6, k7, k8, k9, k0, kMinus, kEqual, kBackspace, kTab,
  kQ = 16, kW, kE, kR, kT, kY, kU, kI, kO, kP, kLeftBrace, kRightBrace, kEnter, kLeftCtrl,
  kA = 30, kS, kD, kF, kG, kH, kJ, kK, kL, kSemicolon, kApostrophe, kGrave, kLeftShift,
  kBackslash, kZ = 44, kX, kC, kV, kB, kN, kM, kComma, kDot, kSlash, kRightShift,
  kKpAsterisk = 55, kLeftAlt = 56, kSpace = 57, kCapsLock = 58,
  kF1 = 59, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kNumLock = 69,
  kKp7 = 71, kKp8, kKp9, kKpMinus, kKp4, kKp5, kKp6, kKpPlus, kKp1, kKp2, kKp3, kKp0, kKpDot,
  k102nd = 86, kF11 = 87, kF12 = 88, kRo = 89, kKpJpComma = 95, kKpEnter = 96, kRightCtrl = 97,
  kKpSlash = 98, kRightAlt = 100, kHome = 102, kUp = 103, kPageUp = 104, kLeft = 105,
  kRight = 106, kEnd = 107, kDown = 108, kPageDown = 109, kInsert = 110, kDelete = 111,
  kMute = 113, kVolumeDown = 114, kVolumeUp = 115, kKpEqual = 117, kHangeul = 122,
  kHanja = 123, kYen = 124, kCompose = 127,
  kF13 = 183, kF14, kF15, kF16, kF17, kF18, kF19, kF20, kF21, kF22, kF23, kF24,
};

constexpr uint32_t kNone = 0;

// Index: Mac virtual key code 0-127; value: evdev code at the same position, 0 = no key.
constexpr std::array<uint32_t, 128> kMacToEvdev = {
    kA, kS, kD, kF, kH, kG, kZ, kX,                                  // 0-7
    kC, kV, k102nd, kB, kQ, kW, kE, kR,                               // 8-15 (10: ISO extra key)
    kY, kT, k1, k2, k3, k4, k6, k5,                                   // 16-23
    kEqual, k9, k7, kMinus, k8, k0, kRightBrace, kO,                  // 24-31
    kU, kLeftBrace, kI, kP, kEnter, kL, kJ, kApostrophe,              // 32-39
    kK, kSemicolon, kBackslash, kComma, kSlash, kN, kM, kDot,         // 40-47
    kTab, kSpace, kGrave, kBackspace, kNone, kEsc, kRightCtrl, kLeftCtrl,  // 48-55 (54/55 Command)
    kLeftShift, kCapsLock, kLeftAlt, kLeftCtrl, kRightShift, kRightAlt, kRightCtrl, kF24,  // 56-63
    kF17, kKpDot, kNone, kKpAsterisk, kNone, kKpPlus, kNone, kNumLock,  // 64-71 (71: keypad Clear)
    kVolumeUp, kVolumeDown, kMute, kKpSlash, kKpEnter, kNone, kKpMinus, kF18,  // 72-79
    kF19, kKpEqual, kKp0, kKp1, kKp2, kKp3, kKp4, kKp5,               // 80-87
    kKp6, kKp7, kF20, kKp8, kKp9, kYen, kRo, kKpJpComma,              // 88-95
    kF5, kF6, kF7, kF3, kF8, kF9, kHanja, kF11,                       // 96-103 (102: Eisu)
    kHangeul, kF13, kF16, kF14, kNone, kF10, kCompose, kF12,          // 104-111 (104: Kana)
    kNone, kF15, kInsert, kHome, kPageUp, kDelete, kF4, kEnd,         // 112-119 (114: Help)
    kF2, kPageDown, kF1, kLeft, kRight, kDown, kUp, kNone,            // 120-127
};

}  // namespace

// The range test must come first, since it keeps the index inside the 128 entries. Code 0 gives kA
// (30); 52 hits an empty slot and 200 lies past the end, so both give nullopt.
std::optional<uint32_t> evdevCode(uint16_t macKeyCode) {
  if (macKeyCode >= kMacToEvdev.size() || kMacToEvdev[macKeyCode] == kNone) return std::nullopt;
  return kMacToEvdev[macKeyCode];
}

// The set merges positions reached from several Mac codes, such as kLeftCtrl from 55 and 59, and
// holds kNone once, so a single erase removes all empty slots.
std::set<uint32_t> mappedEvdevCodes() {
  std::set<uint32_t> codes(kMacToEvdev.begin(), kMacToEvdev.end());
  codes.erase(kNone);
  return codes;
}

// Depends on the key code alone, not on held modifiers. Left arrow (123) gives 0x800000 | 0x200000
// = 0xA00000.
uint64_t implicitFlags(uint16_t macKeyCode) {
  switch (macKeyCode) {
    case 123: case 124: case 125: case 126:
      return kFlagFn | kFlagNumericPad;
    case 96: case 97: case 98: case 99: case 100: case 101: case 103: case 109: case 111:
    case 114: case 115: case 116: case 117: case 118: case 119: case 120: case 121: case 122:
      return kFlagFn;
    case 65: case 67: case 69: case 71: case 75: case 76: case 78: case 81: case 82: case 83:
    case 84: case 85: case 86: case 87: case 88: case 89: case 91: case 92:
      return kFlagNumericPad;
    default:
      return 0;
  }
}

// Control and Command share one test, so holding both still adds control once. The order is fixed
// as shift, control, alt: 0x120000 (Shift and Command) becomes {shift, control}. Caps Lock, Fn and
// numeric pad bits add nothing.
std::vector<Modifier> modifiersFor(uint64_t flags) {
  std::vector<Modifier> mods;
  if (flags & kFlagShift) mods.push_back(Modifier::shift);
  if (flags & (kFlagControl | kFlagCommand)) mods.push_back(Modifier::control);
  if (flags & kFlagOption) mods.push_back(Modifier::alt);
  return mods;
}

uint32_t leftKey(Modifier modifier) {
  switch (modifier) {
    case Modifier::shift: return kLeftShift;
    case Modifier::control: return kLeftCtrl;
    case Modifier::alt: return kLeftAlt;
  }
  return kLeftShift;
}

std::optional<Modifier> modifierOf(uint32_t evdev) {
  switch (evdev) {
    case kLeftShift: case kRightShift: return Modifier::shift;
    case kLeftCtrl: case kRightCtrl: return Modifier::control;
    case kLeftAlt: case kRightAlt: return Modifier::alt;
    default: return std::nullopt;
  }
}

// The control kind reports as Control even when it came from Command: modifiersFor(0x100000)
// yields control, which gives 0x40000 here.
uint64_t flagOf(Modifier modifier) {
  switch (modifier) {
    case Modifier::shift: return kFlagShift;
    case Modifier::control: return kFlagControl;
    case Modifier::alt: return kFlagOption;
  }
  return 0;
}

}  // namespace tavrin::MacKeys
