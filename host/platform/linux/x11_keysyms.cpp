#include "host/platform/linux/x11_keysyms.h"

namespace omb::host::x11 {

std::vector<std::uint32_t> keysymsFor(Key k) {
  auto i = unsigned(k);
  if (k >= Key::KeyA && k <= Key::KeyZ) return {0x61u + (i - unsigned(Key::KeyA))};  // a..z: the key that types the letter
  if (k >= Key::Digit0 && k <= Key::Digit9) return {0x30u + (i - unsigned(Key::Digit0))};  // 0..9
  if (k >= Key::Numpad0 && k <= Key::Numpad9) return {0xFFB0u + (i - unsigned(Key::Numpad0))};  // KP_0..KP_9
  if (k >= Key::F1 && k <= Key::F12) return {0xFFBEu + (i - unsigned(Key::F1))};  // F1..F12
  switch (k) {
    case Key::Backspace: return {0xFF08};  // BackSpace
    case Key::Tab: return {0xFF09};  // Tab
    case Key::Enter: return {0xFF0D};  // Return
    case Key::Shift: return {0xFFE1, 0xFFE2};  // Shift_L, Shift_R
    case Key::Control: return {0xFFE3, 0xFFE4};  // Control_L, Control_R
    case Key::Alt: return {0xFFE9, 0xFFEA};  // Alt_L, Alt_R
    case Key::Pause: return {0xFF13, 0xFF6B};  // Pause, Break
    case Key::CapsLock: return {0xFFE5};  // Caps_Lock
    case Key::Escape: return {0xFF1B};  // Escape
    case Key::Space: return {0x20};    // space
    case Key::PageUp: return {0xFF55};  // Prior
    case Key::PageDown: return {0xFF56};  // Next
    case Key::End: return {0xFF57};  // End
    case Key::Home: return {0xFF50};  // Home
    case Key::ArrowLeft: return {0xFF51};  // Left
    case Key::ArrowUp: return {0xFF52};  // Up
    case Key::ArrowRight: return {0xFF53};  // Right
    case Key::ArrowDown: return {0xFF54};  // Down
    case Key::PrintScreen: return {0xFF61, 0xFF15};  // Print, Sys_Req
    case Key::Insert: return {0xFF63};  // Insert
    case Key::Delete: return {0xFFFF};  // Delete
    case Key::MetaLeft: return {0xFFEB, 0xFFE7};  // Super_L, Meta_L
    case Key::MetaRight: return {0xFFEC, 0xFFEB};  // Super_R, Super_L
    case Key::ContextMenu: return {0xFF67};  // Menu
    case Key::NumpadMultiply: return {0xFFAA};  // KP_Multiply
    case Key::NumpadAdd: return {0xFFAB};  // KP_Add
    case Key::NumpadSubtract: return {0xFFAD};  // KP_Subtract
    case Key::NumpadDecimal: return {0xFFAE};  // KP_Decimal
    case Key::NumpadDivide: return {0xFFAF};  // KP_Divide
    case Key::NumLock: return {0xFF7F};  // Num_Lock
    case Key::ScrollLock: return {0xFF14};  // Scroll_Lock
    case Key::ShiftLeft: return {0xFFE1};  // Shift_L
    case Key::ShiftRight: return {0xFFE2, 0xFFE1};  // Shift_R
    case Key::ControlLeft: return {0xFFE3};  // Control_L
    case Key::ControlRight: return {0xFFE4, 0xFFE3};  // Control_R
    case Key::AltLeft: return {0xFFE9};  // Alt_L
    case Key::AltRight: return {0xFFEA, 0xFE03, 0xFFE9};  // Alt_R, ISO_Level3_Shift, Alt_L
    case Key::Semicolon: return {0x3B};  // semicolon
    case Key::Equal: return {0x3D};  // equal
    case Key::Comma: return {0x2C};  // comma
    case Key::Minus: return {0x2D};  // minus
    case Key::Period: return {0x2E};  // period
    case Key::Slash: return {0x2F};  // slash
    case Key::Backquote: return {0x60};  // grave
    case Key::BracketLeft: return {0x5B};  // bracketleft
    case Key::Backslash: return {0x5C};  // backslash
    case Key::BracketRight: return {0x5D};  // bracketright
    case Key::Quote: return {0x27};  // apostrophe
    case Key::IntlBackslash: return {0x3C};  // less (the extra key beside left Shift)
    default: return {};
  }
}

}  // namespace omb::host::x11
