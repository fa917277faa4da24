// The Windows meaning of the neutral input events: virtual keys, the
// extended-key set, SendInput records and the reading of error numbers.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "host/input/key_codes.h"
#include "host/platform/windows/win32_input_map.h"

using omb::host::InjectFailure;
using omb::host::Key;
using omb::host::PointerButton;
using namespace omb::host::win32;

namespace {

// Pins the tables and arithmetic that turn neutral keys, buttons, wheel steps and moves into
// Windows input records, and error numbers into reasons. The checks call plain functions and
// compare the values they return, so no input is injected. The tests share no state and can run in
// any order. Virtual keys and button flags are written as literal numbers, so a changed table
// entry shows up here even if a named constant changed with it.
TEST(Win32InputMap, VirtualKeysOfTheViewersKeyNames) {
  const std::map<std::string, int> want = {
      {"KeyA", 0x41}, {"KeyZ", 0x5A}, {"Digit0", 0x30}, {"Digit9", 0x39}, {"Numpad0", 0x60},
      {"Numpad9", 0x69}, {"F1", 0x70}, {"F12", 0x7B}, {"NumpadEnter", 0x0D}, {"NumpadPeriod", 0x6E},
      {"NumpadDecimal", 0x6E}, {"IntlBackslash", 0xE2}, {"MetaRight", 0x5C}, {"ContextMenu", 0x5D},
      {"Pause", 0x13}, {"Backquote", 0xC0}, {"Slash", 0xBF}, {"Quote", 0xDE}, {"ShiftLeft", 0xA0},
      {"ControlRight", 0xA3}, {"AltRight", 0xA5}, {"NumpadSubtract", 0x6D}, {"PrintScreen", 0x2C}};
  for (const auto& [name, vk] : want) {
    auto k = omb::host::codeToKey(name);
    ASSERT_TRUE(k) << name;
    EXPECT_EQ(virtualKey(*k), vk) << name;
  }
  // Every key has one, and only the aliases share theirs.
  std::map<int, int> uses;
  for (std::size_t i = 0; i < omb::host::kKeyCount; ++i) {
    int vk = virtualKey(Key(i));
    EXPECT_NE(vk, 0) << omb::host::keyName(Key(i));
    ++uses[vk];
  }
  // NumpadPeriod and NumpadDecimal both expect 0x6E, so this only holds if codeToKey gives them
  // the same Key; a second Key value with a code already in use would make the count 2.
  for (auto [vk, n] : uses) EXPECT_EQ(n, 1) << "vk 0x" << std::hex << vk;
  // Modifiers pressed on the viewer's behalf are the generic keys.
  std::vector<int> release;
  for (Key k : omb::host::kModifierReleaseList) release.push_back(virtualKey(k));
  EXPECT_EQ(release, (std::vector<int>{0x10, 0x11, 0x12, 0x5B, 0x5C, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  std::vector<int> pressed;
  for (const auto& m : omb::host::kModifiers) pressed.push_back(virtualKey(m.inject));
  EXPECT_EQ(pressed, (std::vector<int>{0x11, 0x10, 0x12, 0x5B}));
}

TEST(Win32InputMap, KeyRecordsCarryTheExtendedFlag) {
  int ext = 0;
  // The counter is an int because a 16-bit one would wrap to 0 before reaching 0x10000 and never
  // stop. The sweep fixes the size of the set, so adding an extended key must change the 16 below.
  for (int vk = 0; vk < 0x10000; ++vk) ext += isExtendedKey(std::uint16_t(vk));
  EXPECT_EQ(ext, 16);
  struct Case {
    Key key;
    int vk;
    bool ext;
  } cases[] = {{Key::ArrowLeft, 0x25, true}, {Key::Enter, 0x0D, false}, {Key::Delete, 0x2E, true},
               {Key::NumpadDivide, 0x6F, true}, {Key::ControlRight, 0xA3, true}, {Key::MetaLeft, 0x5B, true},
               {Key::KeyA, 0x41, false}, {Key::Control, 0x11, false}};
  for (const auto& c : cases) {
    KeyRecord down = keyRecord(c.key, true), up = keyRecord(c.key, false);
    EXPECT_EQ(down.wVk, c.vk);
    EXPECT_EQ(down.wScan, 0);
    EXPECT_EQ(down.dwFlags, c.ext ? KeyFlag::ExtendedKey : 0u) << c.vk;
    EXPECT_EQ(up.wVk, c.vk);
    EXPECT_EQ(up.dwFlags, (c.ext ? KeyFlag::ExtendedKey : 0u) | KeyFlag::KeyUp) << c.vk;
  }
}

TEST(Win32InputMap, ButtonAndWheelRecords) {
  struct Case {
    PointerButton b;
    bool down;
    std::uint32_t flag;
  } cases[] = {{PointerButton::left, true, 0x0002},    {PointerButton::left, false, 0x0004},
               {PointerButton::right, true, 0x0008},   {PointerButton::right, false, 0x0010},
               {PointerButton::middle, true, 0x0020},  {PointerButton::middle, false, 0x0040}};
  for (const auto& c : cases) {
    MouseRecord r = buttonRecord(c.b, c.down);
    EXPECT_EQ(r.dwFlags, c.flag);
    EXPECT_EQ(r.dx, 0);
    EXPECT_EQ(r.dy, 0);
    EXPECT_EQ(r.mouseData, 0);
  }
  // One wheel step is 120 units, and the sign has to survive in mouseData to give the direction.
  EXPECT_EQ(wheelRecord(1).mouseData, 120);
  EXPECT_EQ(wheelRecord(-1).mouseData, -120);
  EXPECT_EQ(wheelRecord(-1).dwFlags, MouseFlag::Wheel);
}

TEST(Win32InputMap, NormalisedMoveWhenTheCursorCannotBeSet) {
  // The expected values fit offset * 65535 / max(size - 1, offset), with negative offsets taken as
  // 0. For x = -100 + 959, 959 * 65535 / 1919 gives 32750; for y = 20 + 3000 the offset 3000 is
  // its own divisor, giving 65535.
  const omb::host::ScreenRect screen{-100, 20, 1920, 1080};
  struct Case {
    int x, y;
    int dx, dy;
  } cases[] = {
      {-100, 20, 0, 0},
      {-100 + 959, 20 + 539, 32750, 32737},
      {-100 + 1919, 20 + 1079, 65535, 65535},
      {-100 + 1919, 20 + 3000, 65535, 65535},  // beyond the screen: its own scale
      {-100 + 1, -500, 34, 0},                   // above the screen: clamped
  };
  for (const auto& c : cases) {
    auto r = absoluteMoveRecord(c.x, c.y, screen);
    ASSERT_TRUE(r) << c.x << "," << c.y;
    EXPECT_EQ(r->dx, c.dx) << c.x << "," << c.y;
    EXPECT_EQ(r->dy, c.dy) << c.x << "," << c.y;
    // Combines move 0x0001, virtual desktop 0x4000 and absolute 0x8000.
    EXPECT_EQ(r->dwFlags, 0xC001u);
  }
  EXPECT_FALSE(absoluteMoveRecord(0, 0, {0, 0, 0, 0}));  // no screen to scale against
  // A width of 1 leaves size - 1 = 0, and with offset 0 there is nothing to divide by; the offset
  // of 5 below supplies a divisor.
  EXPECT_FALSE(absoluteMoveRecord(0, 0, {0, 0, 1, 1080}));
  EXPECT_TRUE(absoluteMoveRecord(5, 0, {0, 0, 1, 1080}));  // its own scale again
}

TEST(Win32InputMap, ErrorNumbersBecomeReasons) {
  struct Case {
    std::uint32_t code;
    InjectFailure reason;
  } cases[] = {{0, InjectFailure::notInputDesktop},
               {5, InjectFailure::blockedByPrivilege},
               {6, InjectFailure::desktopUnavailable},
               {87, InjectFailure::other},
               {1450, InjectFailure::other}};
  for (const auto& c : cases) {
    // Code 0 has a reason of its own and is not read as success. Codes 87 and 1450 both become
    // other, but osCode keeps the number that tells them apart.
    auto e = injectError(c.code, "text");
    EXPECT_EQ(e.reason, c.reason) << c.code;
    EXPECT_EQ(e.osCode, int(c.code));
    EXPECT_EQ(e.osText, "text");
  }
}

}  // namespace
