#pragma once
// The keys the viewer names ("code" of a key message) and the modifier
// bookkeeping tables. A `Key` is the platform-neutral identity of a key;
// each back end maps it to what its system presses.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace omb::host {

// One enumerator per key name of the "key" message, named like it. Aliases
// share a key: "NumpadEnter" is Enter, "NumpadPeriod" is NumpadDecimal.
// Shift, Control and Alt are the modifiers pressed on the viewer's behalf
// when only its flag is known (either side will do).
enum class Key : std::uint8_t {
  // clang-format off
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  NumpadMultiply, NumpadAdd, NumpadSubtract, NumpadDecimal, NumpadDivide,
  IntlBackslash, Escape, Tab, CapsLock, Space, Enter, Backspace,
  Delete, Insert, Home, End, PageUp, PageDown,
  ArrowLeft, ArrowUp, ArrowRight, ArrowDown,
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, MetaLeft, MetaRight,
  ContextMenu, NumLock, ScrollLock, PrintScreen, Pause,
  Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Backquote, Comma, Period, Slash,
  Shift, Control, Alt,
  // clang-format on
};
inline constexpr std::size_t kKeyCount = std::size_t(Key::Alt) + 1;

// The key for an exact (case-sensitive) key name.
std::optional<Key> codeToKey(std::string_view code);
// Number of names codeToKey knows.
std::size_t codeToKeySize();
// The key's name (the generic modifiers: "Shift", "Control", "Alt").
std::string_view keyName(Key k);

struct ModifierKey {
  std::uint32_t mask;  // bit in modBits
  Key inject;          // key pressed on the viewer's behalf
};

// In press/release order: Ctrl, Shift, Alt, Win.
extern const std::array<ModifierKey, 4> kModifiers;
// Released, in this order, when the viewer's keys must all go up.
extern const std::array<Key, 11> kModifierReleaseList;

// The modBits mask `k` counts as, or 0 when it is no modifier.
std::uint32_t modifierMask(Key k);

}  // namespace omb::host
