// The key table, the physical-key mapping and the quality levels.
#include <gtest/gtest.h>

#include "common/message.h"
#include "viewer/ui/key_table.h"
#include "viewer/ui/native_keys.h"
#include "viewer/ui/notice.h"
#include "viewer/ui/quality.h"

namespace omb::viewer {
namespace {

TEST(KeyTable, NamesTheW3CCodes) {
  EXPECT_EQ(keyTableSize(), 107);
  // The numbers are Windows virtual keys. 0x10, 0x11 and 0x12 do not tell left from right and are
  // named as the left key, while 0xA5 is the right Alt alone.
  const std::pair<int, const char*> cases[] = {
      {0x08, "Backspace"},    {0x0D, "Enter"},      {0x1B, "Escape"},       {0x20, "Space"},
      {0x24, "Home"},         {0x28, "ArrowDown"},  {0x30, "Digit0"},       {0x39, "Digit9"},
      {0x41, "KeyA"},         {0x5A, "KeyZ"},       {0x5C, "MetaRight"},    {0x60, "Numpad0"},
      {0x6F, "NumpadDivide"}, {0x7B, "F12"},        {0x10, "ShiftLeft"},    {0x11, "ControlLeft"},
      {0x12, "AltLeft"},      {0xA5, "AltRight"},   {0xC0, "Backquote"},    {0xDE, "Quote"},
      {0xE2, "IntlBackslash"}, {0x91, "ScrollLock"},
  };
  for (auto [vk, name] : cases) EXPECT_EQ(keyCodeName(vk), name) << vk;
  // Gaps in the table and values outside a byte both give an empty name, so the lookup has to
  // check its range, negative numbers included.
  for (int vk : {0x6C, 0x00, 0x07, 0xFF, -1, 300}) EXPECT_TRUE(keyCodeName(vk).empty()) << vk;
}

TEST(KeyTable, PhysicalKeysIgnoreTheLayout) {
  // X11 keycodes: the key right of Tab is "KeyQ" also on a French keyboard.
  const std::pair<unsigned, const char*> cases[] = {
      {24, "KeyQ"},  {38, "KeyA"},        {52, "KeyZ"},         {10, "Digit1"},     {19, "Digit0"},
      {9, "Escape"}, {95, "F11"},         {36, "Enter"},        {104, "Enter"},     {37, "ControlLeft"},
      {105, "ControlRight"}, {50, "ShiftLeft"}, {62, "ShiftRight"}, {64, "AltLeft"}, {108, "AltRight"},
      {133, "MetaLeft"}, {134, "MetaRight"}, {135, "ContextMenu"}, {94, "IntlBackslash"}, {90, "Numpad0"},
      {106, "NumpadDivide"}, {111, "ArrowUp"}, {119, "Delete"}, {107, "PrintScreen"}, {49, "Backquote"},
  };
  // Goes through both tables, from keycode to virtual key to name. Keycodes 36 and 104, the main
  // and keypad Enter, end in the same name.
  for (auto [kc, name] : cases) EXPECT_EQ(keyCodeName(vkFromNativeScanCode(kc)), name) << kc;
  // 0 is the answer for "no such key". X11 keycodes start at 8, and the largest unsigned value
  // must not wrap round into the table.
  for (unsigned kc : {0u, 7u, 8u, 300u, 0xFFFFFFFFu}) EXPECT_EQ(vkFromNativeScanCode(kc), 0) << kc;
}

TEST(KeyTable, QtKeysAsFallback) {
  // Qt numbers letter keys by their capitals; a small letter is accepted too and gives the same
  // key.
  EXPECT_EQ(vkFromQtKey('a'), 0x41);
  EXPECT_EQ(vkFromQtKey('V'), 0x56);
  EXPECT_EQ(vkFromQtKey(0x0100003A), 0x7A);  // F11
  EXPECT_EQ(vkFromQtKey(0x01000000), 0x1B);  // Escape
  EXPECT_EQ(vkFromQtKey(0x01FFFFFF), 0);
}

TEST(Quality, LevelsAndCtrlMessage) {
  // One row per level, holding fps, quality and scale in that order. The other two fields checked
  // below are the same for all four levels.
  const int want[4][3] = {{20, 55, 75}, {30, 75, 100}, {30, 88, 100}, {45, 94, 100}};
  const char* names[4] = {"流畅", "均衡", "高清", "超清"};
  for (int i = 0; i < 4; ++i) {
    auto m = parseObject(ctrlMessage(i));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["t"], "ctrl");
    EXPECT_EQ((*m)["fps"], want[i][0]);
    EXPECT_EQ((*m)["quality"], want[i][1]);
    EXPECT_EQ((*m)["scale"], want[i][2]);
    EXPECT_EQ((*m)["pref"], "balanced");
    EXPECT_EQ((*m)["png"], true);
    EXPECT_EQ(qualityLevel(i).name, names[i]);
  }
  // An index past the end gives the last level instead of reading outside the table.
  EXPECT_EQ(qualityLevel(9).name, "超清");
}

TEST(Notice, ShownFiveSecondsThenRepaintedAway) {
  NoticeBoard n;
  const std::int64_t t = 50'000;
  EXPECT_EQ(n.visible(t), "");
  n.set("画质：高清", t);
  EXPECT_EQ(n.visible(t), "画质：高清");
  EXPECT_EQ(n.visible(t + 4999), "画质：高清");
  EXPECT_EQ(n.visible(t + 5000), "");
  EXPECT_FALSE(n.expiring(t + 4999));
  // At exactly 5000 ms the text is already hidden but this is not yet true. A timer tick at that
  // moment leaves the repaint to the next one, at 5120, well before the window closes at 5400.
  EXPECT_FALSE(n.expiring(t + 5000));
  // The 120 ms timer always lands in this window at least once.
  EXPECT_TRUE(n.expiring(t + 5001));
  EXPECT_TRUE(n.expiring(t + 5399));
  EXPECT_FALSE(n.expiring(t + 5400));
}

}  // namespace
}  // namespace omb::viewer

#include "viewer/ui/app.h"

namespace omb::viewer {
namespace {

// Groups of four, three and three. A space is added only once a further character follows, so
// seven characters give "AbCd EfG" with nothing trailing, and the eighth brings the second space.
TEST(CodeText, GroupedForReading) {
  EXPECT_EQ(groupCode(""), "");
  EXPECT_EQ(groupCode("AbCd"), "AbCd");
  EXPECT_EQ(groupCode("AbCdE"), "AbCd E");
  EXPECT_EQ(groupCode("AbCdEfG"), "AbCd EfG");
  EXPECT_EQ(groupCode("AbCdEfGh"), "AbCd EfG h");
  EXPECT_EQ(groupCode("AbCdEfGhJk"), "AbCd EfG hJk");
}

}  // namespace
}  // namespace omb::viewer
