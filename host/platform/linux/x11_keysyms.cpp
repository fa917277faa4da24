#include "host/platform/linux/x11_keysyms.h"

namespace omb::host::x11 {

std::vector<std::uint32_t> keysymsForVK(std::uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return {0x61u + (vk - 0x41u)};  // a..z: the key that types the letter
  if (vk >= 0x30 && vk <= 0x39) return {0x30u + (vk - 0x30u)};  // 0..9
  if (vk >= 0x60 && vk <= 0x69) return {0xFFB0u + (vk - 0x60u)};  // KP_0..KP_9
  if (vk >= 0x70 && vk <= 0x87) return {0xFFBEu + (vk - 0x70u)};  // F1..F24
  switch (vk) {
    case 0x08: return {0xFF08};  // BackSpace
    case 0x09: return {0xFF09};  // Tab
    case 0x0D: return {0xFF0D};  // Return
    case 0x10: return {0xFFE1, 0xFFE2};  // Shift_L, Shift_R
    case 0x11: return {0xFFE3, 0xFFE4};  // Control_L, Control_R
    case 0x12: return {0xFFE9, 0xFFEA};  // Alt_L, Alt_R
    case 0x13: return {0xFF13, 0xFF6B};  // Pause, Break
    case 0x14: return {0xFFE5};  // Caps_Lock
    case 0x1B: return {0xFF1B};  // Escape
    case 0x20: return {0x20};    // space
    case 0x21: return {0xFF55};  // Prior
    case 0x22: return {0xFF56};  // Next
    case 0x23: return {0xFF57};  // End
    case 0x24: return {0xFF50};  // Home
    case 0x25: return {0xFF51};  // Left
    case 0x26: return {0xFF52};  // Up
    case 0x27: return {0xFF53};  // Right
    case 0x28: return {0xFF54};  // Down
    case 0x2C: return {0xFF61, 0xFF15};  // Print, Sys_Req
    case 0x2D: return {0xFF63};  // Insert
    case 0x2E: return {0xFFFF};  // Delete
    case 0x5B: return {0xFFEB, 0xFFE7};  // Super_L, Meta_L
    case 0x5C: return {0xFFEC, 0xFFEB};  // Super_R, Super_L
    case 0x5D: return {0xFF67};  // Menu
    case 0x6A: return {0xFFAA};  // KP_Multiply
    case 0x6B: return {0xFFAB};  // KP_Add
    case 0x6D: return {0xFFAD};  // KP_Subtract
    case 0x6E: return {0xFFAE};  // KP_Decimal
    case 0x6F: return {0xFFAF};  // KP_Divide
    case 0x90: return {0xFF7F};  // Num_Lock
    case 0x91: return {0xFF14};  // Scroll_Lock
    case 0xA0: return {0xFFE1};  // Shift_L
    case 0xA1: return {0xFFE2, 0xFFE1};  // Shift_R
    case 0xA2: return {0xFFE3};  // Control_L
    case 0xA3: return {0xFFE4, 0xFFE3};  // Control_R
    case 0xA4: return {0xFFE9};  // Alt_L
    case 0xA5: return {0xFFEA, 0xFE03, 0xFFE9};  // Alt_R, ISO_Level3_Shift, Alt_L
    case 0xBA: return {0x3B};  // semicolon
    case 0xBB: return {0x3D};  // equal
    case 0xBC: return {0x2C};  // comma
    case 0xBD: return {0x2D};  // minus
    case 0xBE: return {0x2E};  // period
    case 0xBF: return {0x2F};  // slash
    case 0xC0: return {0x60};  // grave
    case 0xDB: return {0x5B};  // bracketleft
    case 0xDC: return {0x5C};  // backslash
    case 0xDD: return {0x5D};  // bracketright
    case 0xDE: return {0x27};  // apostrophe
    case 0xE2: return {0x3C};  // less (the extra key beside left Shift)
    default: return {};
  }
}

}  // namespace omb::host::x11
