#pragma once
// The Windows meaning of the neutral input events: the SendInput records a
// Windows injector sends, and the reading of its error numbers. Free of
// <windows.h> so the mapping is tested on every platform; the records mirror
// MOUSEINPUT and KEYBDINPUT field for field.
//
// The Windows injector's operations, in these terms:
//   movePointer(x, y)     SetCursorPos(x, y); when that fails, SendInput of
//                         absoluteMoveRecord(x, y, virtual screen), or, with
//                         no screen to scale against, SetCursorPos's error
//   pressButton(b, down)  SendInput of buttonRecord(b, down)
//   scrollWheel(steps)    SendInput of wheelRecord(steps)
//   pressKey(k, down)     SendInput of keyRecord(k, down)
//   any failure           injectError(GetLastError(), its FormatMessage text)
// (host/platform/windows/input_injector_win32.cpp.)
#include <cstdint>
#include <optional>
#include <string>

#include "host/input/input_injector.h"
#include "host/input/key_codes.h"

namespace omb::host::win32 {

// dwFlags of MOUSEINPUT.
struct MouseFlag {
  static constexpr std::uint32_t Move = 0x0001;
  static constexpr std::uint32_t LeftDown = 0x0002;
  static constexpr std::uint32_t LeftUp = 0x0004;
  static constexpr std::uint32_t RightDown = 0x0008;
  static constexpr std::uint32_t RightUp = 0x0010;
  static constexpr std::uint32_t MiddleDown = 0x0020;
  static constexpr std::uint32_t MiddleUp = 0x0040;
  static constexpr std::uint32_t Wheel = 0x0800;
  static constexpr std::uint32_t VirtualDesk = 0x4000;
  static constexpr std::uint32_t Absolute = 0x8000;
};

// dwFlags of KEYBDINPUT.
struct KeyFlag {
  static constexpr std::uint32_t ExtendedKey = 0x0001;
  static constexpr std::uint32_t KeyUp = 0x0002;
};

// A MOUSEINPUT. With Move|Absolute, dx/dy are 0..65535 across the virtual
// screen; with Wheel, mouseData is a multiple of 120 (positive: away from the
// user).
struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouseData = 0;
  std::uint32_t dwFlags = 0;
};

// A KEYBDINPUT: a virtual key, scan code 0.
struct KeyRecord {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  std::uint32_t dwFlags = 0;
};

// The virtual key pressed for `k` ("NumpadEnter" is the ordinary Enter key;
// the generic modifiers are VK_SHIFT, VK_CONTROL, VK_MENU).
std::uint16_t virtualKey(Key k);
// Keys injected with KeyFlag::ExtendedKey.
bool isExtendedKey(std::uint16_t vk);
KeyRecord keyRecord(Key k, bool down);

MouseRecord buttonRecord(PointerButton b, bool down);
MouseRecord wheelRecord(int steps);
// The normalised move to desktop pixel (x, y) for when SetCursorPos fails: a
// position beyond the screen scales against itself; none when there is no
// screen to scale against.
std::optional<MouseRecord> absoluteMoveRecord(int x, int y, const ScreenRect& virtualScreen);

// What a Windows error number means for the input logic: 0 (SendInput gave
// no error: the thread is off the input desktop), 5 access denied (UIPI),
// 6 invalid handle (the input desktop was destroyed).
InjectError injectError(std::uint32_t code, std::string text = {});

}  // namespace omb::host::win32
