#pragma once
// Key names of the viewer ("code" of a key message) to Windows virtual keys,
// and the modifier bookkeeping tables.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace omb::host {

// The virtual key for an exact (case-sensitive) key name.
std::optional<std::uint16_t> codeToVK(std::string_view code);
// Number of names codeToVK knows.
std::size_t codeToVKSize();
// Keys injected with KeyFlag::ExtendedKey.
bool isExtendedKey(std::uint16_t vk);

struct ModifierKey {
  std::uint32_t mask;     // bit in modBits
  std::uint16_t inject;   // virtual key pressed on the viewer's behalf
  std::array<std::uint16_t, 3> counts;  // codes that count as this modifier (0: none)
};

// In press/release order: Ctrl, Shift, Alt, Win.
extern const std::array<ModifierKey, 4> kModifiers;
// Released, in this order, when the viewer's keys must all go up.
extern const std::array<std::uint16_t, 11> kModifierReleaseList;

// The modBits mask `vk` counts as, or 0 when it is no modifier.
std::uint32_t modifierMask(std::uint16_t vk);

}  // namespace omb::host
