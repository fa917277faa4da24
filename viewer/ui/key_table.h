#pragma once
// Keys travel as W3C UI Events "code" names of the physical key, looked up
// from a Windows-style virtual-key number so that every window binding maps
// into the same 107-entry table.
#include <cstdint>
#include <string_view>

namespace omb::viewer {

inline constexpr int kVkBack = 0x08, kVkReturn = 0x0D, kVkEscape = 0x1B, kVkV = 0x56, kVkF11 = 0x7A;
inline constexpr int kVkLWin = 0x5B;

// The code name of a virtual key, empty when the key has none.
std::string_view keyCodeName(int vk);
// How many virtual keys have a name (the table's size).
int keyTableSize();

// Fallback when the window system gives no scan code (synthesised events,
// the offscreen platform): the virtual key of a Qt::Key value; 0 when unknown.
int vkFromQtKey(int qtKey);

}  // namespace omb::viewer
