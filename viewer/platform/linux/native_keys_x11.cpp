// X11 keycodes are Linux evdev codes plus 8 on every current X server
// (the evdev and libinput drivers, Xvfb, Xwayland).
#include <array>

#include "viewer/ui/native_keys.h"

namespace omb::viewer {
namespace {

constexpr std::array<std::uint8_t, 128> kEvdevToVk = [] {
  std::array<std::uint8_t, 128> t{};
  t[1] = 0x1B;  // Esc
  for (int i = 0; i < 9; ++i) t[2 + i] = 0x31 + i;  // 1..9
  t[11] = 0x30;
  t[12] = 0xBD;  // Minus
  t[13] = 0xBB;  // Equal
  t[14] = 0x08;
  t[15] = 0x09;
  constexpr char row1[] = "QWERTYUIOP", row2[] = "ASDFGHJKL", row3[] = "ZXCVBNM";
  for (int i = 0; i < 10; ++i) t[16 + i] = static_cast<std::uint8_t>(row1[i]);
  t[26] = 0xDB;
  t[27] = 0xDD;
  t[28] = 0x0D;
  t[29] = 0xA2;  // left Ctrl
  for (int i = 0; i < 9; ++i) t[30 + i] = static_cast<std::uint8_t>(row2[i]);
  t[39] = 0xBA;
  t[40] = 0xDE;
  t[41] = 0xC0;
  t[42] = 0xA0;  // left Shift
  t[43] = 0xDC;
  for (int i = 0; i < 7; ++i) t[44 + i] = static_cast<std::uint8_t>(row3[i]);
  t[51] = 0xBC;
  t[52] = 0xBE;
  t[53] = 0xBF;
  t[54] = 0xA1;  // right Shift
  t[55] = 0x6A;  // keypad *
  t[56] = 0xA4;  // left Alt
  t[57] = 0x20;
  t[58] = 0x14;
  for (int i = 0; i < 10; ++i) t[59 + i] = 0x70 + i;  // F1..F10
  t[69] = 0x90;
  t[70] = 0x91;
  // Keypad digits by position, whatever NumLock says.
  t[71] = 0x67;
  t[72] = 0x68;
  t[73] = 0x69;
  t[74] = 0x6D;
  t[75] = 0x64;
  t[76] = 0x65;
  t[77] = 0x66;
  t[78] = 0x6B;
  t[79] = 0x61;
  t[80] = 0x62;
  t[81] = 0x63;
  t[82] = 0x60;
  t[83] = 0x6E;
  t[86] = 0xE2;  // the extra key left of Z
  t[87] = 0x7A;  // F11
  t[88] = 0x7B;  // F12
  t[96] = 0x0D;  // keypad Enter
  t[97] = 0xA3;  // right Ctrl
  t[98] = 0x6F;  // keypad /
  t[99] = 0x2C;  // SysRq / PrintScreen
  t[100] = 0xA5; // right Alt
  t[102] = 0x24;
  t[103] = 0x26;
  t[104] = 0x21;
  t[105] = 0x25;
  t[106] = 0x27;
  t[107] = 0x23;
  t[108] = 0x28;
  t[109] = 0x22;
  t[110] = 0x2D;
  t[111] = 0x2E;
  t[119] = 0x13;  // Pause
  t[125] = 0x5B;
  t[126] = 0x5C;
  t[127] = 0x5D;
  return t;
}();

}  // namespace

int vkFromNativeScanCode(std::uint32_t scanCode) {
  if (scanCode < 8 || scanCode - 8 >= kEvdevToVk.size()) return 0;
  return kEvdevToVk[scanCode - 8];
}

}  // namespace omb::viewer
