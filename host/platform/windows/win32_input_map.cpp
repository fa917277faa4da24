/*
 * Turns neutral keys, buttons, wheel steps and positions into input records, and sorts error
 * numbers into failure reasons. A key goes through `virtualKey`, and the resulting code decides in
 * `isExtendedKey` which flags `keyRecord` sets. These functions keep no state and send nothing, so
 * they can be called in any order.
 */
#include "host/platform/windows/win32_input_map.h"

#include <algorithm>
#include <cmath>

namespace omb::host::win32 {

std::uint16_t virtualKey(Key k) {
  auto i = unsigned(k);
  // The four range mappings rely on their `Key` enumerators being consecutive and in order: KeyC
  // is two past KeyA and gives 0x41 + 2 = 0x43.
  if (k >= Key::KeyA && k <= Key::KeyZ) return std::uint16_t(0x41 + (i - unsigned(Key::KeyA)));
  if (k >= Key::Digit0 && k <= Key::Digit9) return std::uint16_t(0x30 + (i - unsigned(Key::Digit0)));
  if (k >= Key::Numpad0 && k <= Key::Numpad9) return std::uint16_t(0x60 + (i - unsigned(Key::Numpad0)));
  if (k >= Key::F1 && k <= Key::F12) return std::uint16_t(0x70 + (i - unsigned(Key::F1)));
  switch (k) {
    case Key::NumpadMultiply: return 0x6A;
    case Key::NumpadAdd: return 0x6B;
    case Key::NumpadSubtract: return 0x6D;
    case Key::NumpadDecimal: return 0x6E;
    case Key::NumpadDivide: return 0x6F;
    case Key::IntlBackslash: return 0xE2;
    case Key::Escape: return 0x1B;
    case Key::Tab: return 0x09;
    case Key::CapsLock: return 0x14;
    case Key::Space: return 0x20;
    case Key::Enter: return 0x0D;
    case Key::Backspace: return 0x08;
    case Key::Delete: return 0x2E;
    case Key::Insert: return 0x2D;
    case Key::Home: return 0x24;
    case Key::End: return 0x23;
    case Key::PageUp: return 0x21;
    case Key::PageDown: return 0x22;
    case Key::ArrowLeft: return 0x25;
    case Key::ArrowUp: return 0x26;
    case Key::ArrowRight: return 0x27;
    case Key::ArrowDown: return 0x28;
    case Key::ShiftLeft: return 0xA0;
    case Key::ShiftRight: return 0xA1;
    case Key::ControlLeft: return 0xA2;
    case Key::ControlRight: return 0xA3;
    case Key::AltLeft: return 0xA4;
    case Key::AltRight: return 0xA5;
    case Key::MetaLeft: return 0x5B;
    case Key::MetaRight: return 0x5C;
    case Key::ContextMenu: return 0x5D;
    case Key::NumLock: return 0x90;
    case Key::ScrollLock: return 0x91;
    case Key::PrintScreen: return 0x2C;
    case Key::Pause: return 0x13;
    case Key::Minus: return 0xBD;
    case Key::Equal: return 0xBB;
    case Key::BracketLeft: return 0xDB;
    case Key::BracketRight: return 0xDD;
    case Key::Backslash: return 0xDC;
    case Key::Semicolon: return 0xBA;
    case Key::Quote: return 0xDE;
    case Key::Backquote: return 0xC0;
    case Key::Comma: return 0xBC;
    case Key::Period: return 0xBE;
    case Key::Slash: return 0xBF;
    case Key::Shift: return 0x10;
    case Key::Control: return 0x11;
    case Key::Alt: return 0x12;
    // A key without a mapping gives 0, which `keyRecord` passes on in `wVk`.
    default: return 0;
  }
}

bool isExtendedKey(std::uint16_t vk) {
  switch (vk) {
    // The extended flag separates keys that otherwise share a scan code, such as right Control
    // (0xA3) from left Control (0xA2), or the arrow block from the numeric pad.
    case 0x21: case 0x22: case 0x23: case 0x24:
    case 0x25: case 0x26: case 0x27: case 0x28:
    case 0x2D: case 0x2E: case 0x90: case 0xA3:
    case 0xA5: case 0x5B: case 0x5C: case 0x6F:
      return true;
    default:
      return false;
  }
}

KeyRecord keyRecord(Key k, bool down) {
  KeyRecord r;
  r.wVk = virtualKey(k);
  // Releasing ArrowLeft gives virtual key 0x25 with both flags, 0x0001 | 0x0002 = 0x0003.
  r.dwFlags = (isExtendedKey(r.wVk) ? KeyFlag::ExtendedKey : 0) | (down ? 0 : KeyFlag::KeyUp);
  return r;
}

MouseRecord buttonRecord(PointerButton b, bool down) {
  MouseRecord r;
  switch (b) {
    case PointerButton::left: r.dwFlags = down ? MouseFlag::LeftDown : MouseFlag::LeftUp; break;
    case PointerButton::right: r.dwFlags = down ? MouseFlag::RightDown : MouseFlag::RightUp; break;
    case PointerButton::middle: r.dwFlags = down ? MouseFlag::MiddleDown : MouseFlag::MiddleUp; break;
  }
  return r;
}

MouseRecord wheelRecord(int steps) {
  MouseRecord r;
  // One wheel notch is 120 in Windows units and the sign carries the direction: -2 steps give
  // -240.
  r.mouseData = steps * 120;
  r.dwFlags = MouseFlag::Wheel;
  return r;
}

std::optional<MouseRecord> absoluteMoveRecord(int x, int y, const ScreenRect& s) {
  // Positions are taken relative to the virtual screen, whose origin is negative when a monitor
  // lies left of or above the primary one. The 64-bit arithmetic keeps the subtraction from
  // overflowing.
  std::int64_t rx = std::int64_t(x) - s.x, ry = std::int64_t(y) - s.y;
  std::int64_t cw = s.width;
  // A point past the right edge stretches the span to end at itself: rx 2000 on a width of 1920
  // makes cw 2001, and 2000 / 2000 lands on 65535.
  if (rx >= cw) cw = rx + 1;
  // The divisor below is cw - 1, so a span under 2 would divide by zero or by a negative number.
  if (cw < 2) return std::nullopt;
  std::int64_t ch = s.height;
  if (ry >= ch) ch = ry + 1;
  if (ch < 2) return std::nullopt;
  // Points left of or above the screen give a negative ratio and are pinned to 0. The later cast
  // truncates: 960 on a width of 1920 is 960 / 1919 * 65535, stored as 32784.
  auto unit = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  MouseRecord r;
  r.dx = std::int32_t(unit(double(rx) / double(cw - 1)) * 65535);
  r.dy = std::int32_t(unit(double(ry) / double(ch - 1)) * 65535);
  r.dwFlags = MouseFlag::Move | MouseFlag::VirtualDesk | MouseFlag::Absolute;
  return r;
}

InjectError injectError(std::uint32_t code, std::string text) {
  // Codes not listed stay `other`; the raw number is returned as well, so it is not lost.
  InjectFailure reason = InjectFailure::other;
  switch (code) {
    case 0: reason = InjectFailure::notInputDesktop; break;
    case 5: reason = InjectFailure::blockedByPrivilege; break;
    case 6: reason = InjectFailure::desktopUnavailable; break;
    default: break;
  }
  return {reason, int(code), std::move(text)};
}

}  // namespace omb::host::win32
