#pragma once
// Mac virtual key codes and event flags as devices send them, and where they land on this
// computer: each Mac key code names a physical key position, mapped to the evdev code of the
// key at the same position. Command and Control both become Control, Option becomes Alt, and
// Fn (63) becomes the key at evdev F24's position. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tavrin::MacKeys {

// Event flag bits (the CoreGraphics values devices send).
inline constexpr uint64_t kFlagCapsLock = 0x10000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagNumericPad = 0x200000;
inline constexpr uint64_t kFlagFn = 0x800000;

// Key codes the host itself uses.
namespace Key {
inline constexpr uint16_t a = 0;
inline constexpr uint16_t v = 9;
inline constexpr uint16_t w = 13;
inline constexpr uint16_t u = 32;
inline constexpr uint16_t returnKey = 36;
inline constexpr uint16_t tab = 48;
inline constexpr uint16_t space = 49;
inline constexpr uint16_t deleteKey = 51;
inline constexpr uint16_t escape = 53;
inline constexpr uint16_t shift = 56;
inline constexpr uint16_t function = 63;
inline constexpr uint16_t eisu = 102;
inline constexpr uint16_t kana = 104;
inline constexpr uint16_t leftArrow = 123;
inline constexpr uint16_t rightArrow = 124;
inline constexpr uint16_t downArrow = 125;
inline constexpr uint16_t upArrow = 126;
}  // namespace Key

// The evdev code at the Mac key's position; nullopt for codes without a key here.
std::optional<uint32_t> evdevCode(uint16_t macKeyCode);

// Every evdev position some Mac key code maps to (backends keep these keys as they are).
std::set<uint32_t> mappedEvdevCodes();

// The flags a key carries by its nature (arrows: Fn and numeric pad; function and navigation
// keys: Fn; keypad keys: numeric pad; everything else 0).
uint64_t implicitFlags(uint16_t macKeyCode);

// The three modifier kinds a flag set can ask for on this computer.
enum class Modifier { shift, control, alt };
std::vector<Modifier> modifiersFor(uint64_t flags);
// The left-hand key of a modifier kind (evdev).
uint32_t leftKey(Modifier modifier);
// The modifier kind of an evdev key, nullopt for keys that are no Shift, Control or Alt.
std::optional<Modifier> modifierOf(uint32_t evdevCode);
// The flag bit that reports a held modifier kind.
uint64_t flagOf(Modifier modifier);

}  // namespace tavrin::MacKeys
