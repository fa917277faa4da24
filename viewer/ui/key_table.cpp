/*
 * Turns key numbers into the names sent to the host, in two independent steps. vkFromQtKey maps a
 * Qt key value to a virtual-key number, and keyCodeName looks that number up in a 256-slot table
 * built once on first use. The unknown result 0 has no name in the table, so it passes through the
 * second step as an empty name.
 */
#include "viewer/ui/key_table.h"

#include <array>

namespace omb::viewer {
namespace {

// Slots indexed directly by virtual key; an empty view means no name. The views point at string
// literals, which live as long as the program.
struct Names {
  std::array<std::string_view, 256> byVk{};
  int count = 0;
  void set(int vk, std::string_view n) {
    // Counts slots filled for the first time, not distinct names: ShiftLeft sits at both 0x10 and
    // 0xA0 and counts twice. The index is unchecked, so vk must be 0 to 255.
    if (byVk[vk].empty()) ++count;
    byVk[vk] = n;
  }
};

Names buildNames() {
  Names t;
  t.set(0x08, "Backspace");
  t.set(0x09, "Tab");
  t.set(0x0D, "Enter");
  t.set(0x13, "Pause");
  t.set(0x14, "CapsLock");
  t.set(0x1B, "Escape");
  t.set(0x20, "Space");
  t.set(0x21, "PageUp");
  t.set(0x22, "PageDown");
  t.set(0x23, "End");
  t.set(0x24, "Home");
  t.set(0x25, "ArrowLeft");
  t.set(0x26, "ArrowUp");
  t.set(0x27, "ArrowRight");
  t.set(0x28, "ArrowDown");
  t.set(0x2C, "PrintScreen");
  t.set(0x2D, "Insert");
  t.set(0x2E, "Delete");
  static constexpr std::array<std::string_view, 10> digits = {
      "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
  static constexpr std::array<std::string_view, 10> numpad = {"Numpad0", "Numpad1", "Numpad2", "Numpad3",
                                                              "Numpad4", "Numpad5", "Numpad6", "Numpad7",
                                                              "Numpad8", "Numpad9"};
  // Digits and keypad digits are two consecutive runs: i = 7 fills 0x37 with Digit7 and 0x67 with
  // Numpad7.
  for (int i = 0; i < 10; ++i) {
    t.set(0x30 + i, digits[i]);
    t.set(0x60 + i, numpad[i]);
  }
  static constexpr std::array<std::string_view, 26> letters = {
      "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
      "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
  // Letter slots follow the alphabet, so the array order matters: i = 21 puts KeyV at 0x56, the
  // value of kVkV.
  for (int i = 0; i < 26; ++i) t.set(0x41 + i, letters[i]);
  t.set(0x5B, "MetaLeft");
  t.set(0x5C, "MetaRight");
  t.set(0x5D, "ContextMenu");
  t.set(0x6A, "NumpadMultiply");
  t.set(0x6B, "NumpadAdd");
  t.set(0x6D, "NumpadSubtract");
  t.set(0x6E, "NumpadDecimal");
  t.set(0x6F, "NumpadDivide");
  static constexpr std::array<std::string_view, 12> fkeys = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                             "F7", "F8", "F9", "F10", "F11", "F12"};
  // i = 10 puts F11 at 0x7A, the value of kVkF11.
  for (int i = 0; i < 12; ++i) t.set(0x70 + i, fkeys[i]);
  t.set(0x90, "NumLock");
  t.set(0x91, "ScrollLock");
  // Side-less modifiers count as the left keys.
  t.set(0x10, "ShiftLeft");
  t.set(0x11, "ControlLeft");
  t.set(0x12, "AltLeft");
  t.set(0xA0, "ShiftLeft");
  t.set(0xA1, "ShiftRight");
  t.set(0xA2, "ControlLeft");
  t.set(0xA3, "ControlRight");
  t.set(0xA4, "AltLeft");
  t.set(0xA5, "AltRight");
  t.set(0xBA, "Semicolon");
  t.set(0xBB, "Equal");
  t.set(0xBC, "Comma");
  t.set(0xBD, "Minus");
  t.set(0xBE, "Period");
  t.set(0xBF, "Slash");
  t.set(0xC0, "Backquote");
  t.set(0xDB, "BracketLeft");
  t.set(0xDC, "Backslash");
  t.set(0xDD, "BracketRight");
  t.set(0xDE, "Quote");
  t.set(0xE2, "IntlBackslash");
  return t;
}

// A function-local static is initialised once even when threads race to the first call, and is
// only read afterwards.
const Names& names() {
  static const Names t = buildNames();
  return t;
}

}  // namespace

std::string_view keyCodeName(int vk) {
  // The array index is unchecked, so out-of-range numbers are answered here with the same empty
  // name as unnamed keys.
  if (vk < 0 || vk > 255) return {};
  return names().byVk[vk];
}

int keyTableSize() { return names().count; }

// The input is in Qt's numbering, which overlaps the virtual-key numbers with other meanings: 0x70
// is the letter p here and gives 0x50, while virtual key 0x70 is F1. Qt values name a character or
// function rather than a physical key, so keypad digits come out as the digit row.
int vkFromQtKey(int k) {
  // Qt::Key values, spelled out so this file needs no Qt header.
  if (k >= 0x30 && k <= 0x39) return k;                  // digits
  if (k >= 0x41 && k <= 0x5A) return k;                  // letters
  // Folds to the upper-case number: 0x61 becomes 0x41, which is KeyA.
  if (k >= 0x61 && k <= 0x7A) return k - 0x20;           // lower-case letters
  // Twelve consecutive values: 0x0100003A is ten past the first and gives 0x7A, F11. Higher
  // function keys fall through to 0.
  if (k >= 0x01000030 && k <= 0x0100003B) return 0x70 + (k - 0x01000030);  // F1..F12
  switch (k) {
    case 0x01000003: return 0x08;  // Backspace
    case 0x01000001: return 0x09;  // Tab
    case 0x01000002: return 0x09;  // Backtab
    // Return and the keypad's Enter share one virtual key, so both travel as "Enter".
    case 0x01000004: return 0x0D;  // Return
    case 0x01000005: return 0x0D;  // Enter
    case 0x01000008: return 0x13;  // Pause
    case 0x01000024: return 0x14;  // CapsLock
    case 0x01000000: return 0x1B;  // Escape
    case 0x20: return 0x20;
    case 0x01000016: return 0x21;  // PageUp
    case 0x01000017: return 0x22;  // PageDown
    case 0x01000011: return 0x23;  // End
    case 0x01000010: return 0x24;  // Home
    case 0x01000012: return 0x25;  // Left
    case 0x01000013: return 0x26;  // Up
    case 0x01000014: return 0x27;  // Right
    case 0x01000015: return 0x28;  // Down
    case 0x01000009: return 0x2C;  // Print
    case 0x01000006: return 0x2D;  // Insert
    case 0x01000007: return 0x2E;  // Delete
    case 0x01000022: return 0x5B;  // Meta
    case 0x01000055: return 0x5D;  // Menu
    case 0x01000025: return 0x90;  // NumLock
    case 0x01000026: return 0x91;  // ScrollLock
    // Qt's value does not tell left from right, so Shift, Control and Alt take the left key's
    // number; AltGr alone yields a right one.
    case 0x01000020: return 0xA0;  // Shift
    case 0x01000021: return 0xA2;  // Control
    case 0x01000023: return 0xA4;  // Alt
    case 0x01001103: return 0xA5;  // AltGr
    case 0x3B: return 0xBA;        // ;
    case 0x3D: return 0xBB;        // =
    case 0x2C: return 0xBC;        // ,
    case 0x2D: return 0xBD;        // -
    case 0x2E: return 0xBE;        // .
    case 0x2F: return 0xBF;        // /
    case 0x60: return 0xC0;        // `
    case 0x5B: return 0xDB;        // [
    case 0x5C: return 0xDC;        // backslash
    case 0x5D: return 0xDD;        // ]
    case 0x27: return 0xDE;        // '
    // Star and plus map to the keypad, where each has a key of its own; elsewhere the character
    // depends on the layout and Shift.
    case 0x2A: return 0x6A;        // *
    case 0x2B: return 0x6B;        // +
    default: return 0;
  }
}

}  // namespace omb::viewer
