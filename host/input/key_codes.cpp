#include "host/input/key_codes.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace omb::host {
namespace {

std::unordered_map<std::string_view, std::uint16_t> buildTable() {
  // Names live for the program's life; the generated ones are kept here.
  static const std::array<std::string, 46> generated = [] {
    std::array<std::string, 46> n;
    std::size_t i = 0;
    auto add = [&](std::string_view prefix, char c) {
      n[i].assign(prefix);
      n[i].push_back(c);
      ++i;
    };
    for (char c = 'A'; c <= 'Z'; ++c) add("Key", c);
    for (char c = '0'; c <= '9'; ++c) add("Digit", c);
    for (char c = '0'; c <= '9'; ++c) add("Numpad", c);
    return n;
  }();
  static constexpr std::array<std::string_view, 12> fkeys = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                               "F7", "F8", "F9", "F10", "F11", "F12"};
  std::unordered_map<std::string_view, std::uint16_t> t;
  for (std::size_t i = 0; i < 26; ++i) t.emplace(generated[i], std::uint16_t(0x41 + i));
  for (std::size_t i = 0; i < 10; ++i) t.emplace(generated[26 + i], std::uint16_t(0x30 + i));
  for (std::size_t i = 0; i < 10; ++i) t.emplace(generated[36 + i], std::uint16_t(0x60 + i));
  for (std::size_t i = 0; i < 12; ++i) t.emplace(fkeys[i], std::uint16_t(0x70 + i));
  static constexpr std::pair<std::string_view, std::uint16_t> named[] = {
      {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B},     {"NumpadSubtract", 0x6D},
      {"NumpadDecimal", 0x6E},  {"NumpadDivide", 0x6F},  {"NumpadEnter", 0x0D},
      {"NumpadPeriod", 0x6E},   {"IntlBackslash", 0xE2}, {"Escape", 0x1B},
      {"Tab", 0x09},            {"CapsLock", 0x14},      {"Space", 0x20},
      {"Enter", 0x0D},          {"Backspace", 0x08},     {"Delete", 0x2E},
      {"Insert", 0x2D},         {"Home", 0x24},          {"End", 0x23},
      {"PageUp", 0x21},         {"PageDown", 0x22},      {"ArrowLeft", 0x25},
      {"ArrowUp", 0x26},        {"ArrowRight", 0x27},    {"ArrowDown", 0x28},
      {"ShiftLeft", 0xA0},      {"ShiftRight", 0xA1},    {"ControlLeft", 0xA2},
      {"ControlRight", 0xA3},   {"AltLeft", 0xA4},       {"AltRight", 0xA5},
      {"MetaLeft", 0x5B},       {"MetaRight", 0x5C},     {"ContextMenu", 0x5D},
      {"NumLock", 0x90},        {"ScrollLock", 0x91},    {"PrintScreen", 0x2C},
      {"Pause", 0x13},          {"Minus", 0xBD},         {"Equal", 0xBB},
      {"BracketLeft", 0xDB},    {"BracketRight", 0xDD},  {"Backslash", 0xDC},
      {"Semicolon", 0xBA},      {"Quote", 0xDE},         {"Backquote", 0xC0},
      {"Comma", 0xBC},          {"Period", 0xBE},        {"Slash", 0xBF},
  };
  for (const auto& [name, vk] : named) t.emplace(name, vk);
  return t;
}

const std::unordered_map<std::string_view, std::uint16_t>& table() {
  static const auto t = buildTable();
  return t;
}

}  // namespace

const std::array<ModifierKey, 4> kModifiers = {{
    {1, 0x11, {0x11, 0xA2, 0xA3}},
    {2, 0x10, {0x10, 0xA0, 0xA1}},
    {4, 0x12, {0x12, 0xA4, 0xA5}},
    {8, 0x5B, {0x5B, 0x5C, 0}},
}};

const std::array<std::uint16_t, 11> kModifierReleaseList = {0x10, 0x11, 0x12, 0x5B, 0x5C, 0xA0,
                                                            0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

std::optional<std::uint16_t> codeToVK(std::string_view code) {
  const auto& t = table();
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::size_t codeToVKSize() { return table().size(); }

bool isExtendedKey(std::uint16_t vk) {
  switch (vk) {
    case 0x21: case 0x22: case 0x23: case 0x24:
    case 0x25: case 0x26: case 0x27: case 0x28:
    case 0x2D: case 0x2E: case 0x90: case 0xA3:
    case 0xA5: case 0x5B: case 0x5C: case 0x6F:
      return true;
    default:
      return false;
  }
}

std::uint32_t modifierMask(std::uint16_t vk) {
  if (vk == 0) return 0;
  for (const auto& m : kModifiers) {
    if (std::find(m.counts.begin(), m.counts.end(), vk) != m.counts.end()) return m.mask;
  }
  return 0;
}

}  // namespace omb::host
