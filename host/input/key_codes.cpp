/*
 * Translates between key names and Key values and holds the modifier tables. One name array serves
 * both directions: keyName indexes it, and codeToKey searches a hash map built from it on first
 * use. modifierMask and kModifiers use the same bits 1, 2, 4 and 8, so they must change together.
 */
#include "host/input/key_codes.h"

#include <unordered_map>

namespace omb::host {
namespace {

// The order must match enum Key, because a key's number is its index here.
constexpr std::array<std::string_view, kKeyCount> kNames = {
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "NumpadMultiply", "NumpadAdd", "NumpadSubtract", "NumpadDecimal", "NumpadDivide",
    "IntlBackslash", "Escape", "Tab", "CapsLock", "Space", "Enter", "Backspace",
    "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
    "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown",
    "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
    "ContextMenu", "NumLock", "ScrollLock", "PrintScreen", "Pause",
    "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Backquote", "Comma",
    "Period", "Slash",
    "Shift", "Control", "Alt",
};
// A forgotten name would leave the last element empty and fail here; two swapped names would go
// unnoticed.
static_assert(kNames.back() == "Alt");

// The static is initialised once, even with concurrent first callers, and only read afterwards.
// The loop stops at Key::Shift, so those last three names are not found: "ShiftLeft" gives a key,
// "Shift" gives nullopt.
const std::unordered_map<std::string_view, Key>& table() {
  static const auto t = [] {
    std::unordered_map<std::string_view, Key> m;
    // The generic modifiers are the host's own; the viewer names a side.
    for (std::size_t i = 0; i < std::size_t(Key::Shift); ++i) m.emplace(kNames[i], Key(i));
    m.emplace("NumpadEnter", Key::Enter);
    m.emplace("NumpadPeriod", Key::NumpadDecimal);
    return m;
  }();
  return t;
}

}  // namespace

const std::array<ModifierKey, 4> kModifiers = {{
    {1, Key::Control},
    {2, Key::Shift},
    {4, Key::Alt},
    {8, Key::MetaLeft},
}};

// A modifier bit does not tell the side: mask 2 stands for Shift, ShiftLeft or ShiftRight. So the
// generic and both sided forms are all listed.
const std::array<Key, 11> kModifierReleaseList = {
    Key::Shift,       Key::Control,    Key::Alt,         Key::MetaLeft,     Key::MetaRight, Key::ShiftLeft,
    Key::ShiftRight,  Key::ControlLeft, Key::ControlRight, Key::AltLeft,    Key::AltRight,
};

std::optional<Key> codeToKey(std::string_view code) {
  const auto& t = table();
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::size_t codeToKeySize() { return table().size(); }

// The bounds check turns a Key cast from an out-of-range number into "?".
std::string_view keyName(Key k) {
  auto i = std::size_t(k);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::uint32_t modifierMask(Key k) {
  switch (k) {
    case Key::Control: case Key::ControlLeft: case Key::ControlRight: return 1;
    case Key::Shift: case Key::ShiftLeft: case Key::ShiftRight: return 2;
    case Key::Alt: case Key::AltLeft: case Key::AltRight: return 4;
    case Key::MetaLeft: case Key::MetaRight: return 8;
    default: return 0;
  }
}

}  // namespace omb::host
