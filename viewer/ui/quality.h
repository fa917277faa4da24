#pragma once
// Picture quality levels the toolbar cycles through.
#include <string>
#include <string_view>

namespace omb::viewer {

struct QualityLevel {
  std::string_view name;
  int fps, quality, scale;
};

inline constexpr int kQualityLevels = 4;
// Levels outside 0..3 are clamped.
const QualityLevel& qualityLevel(int level);

// The "ctrl" message of a level.
std::string ctrlMessage(int level);

}  // namespace omb::viewer
