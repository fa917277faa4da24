/*
 * Holds the fixed quality table and turns a level into its control message.
 */
#include "viewer/ui/quality.h"

#include <algorithm>
#include <array>

#include "common/message.h"

namespace omb::viewer {

namespace {
constexpr std::array<QualityLevel, kQualityLevels> kLevels = {{
    {"流畅", 20, 55, 75},
    {"均衡", 30, 75, 100},
    {"高清", 30, 88, 100},
    {"超清", 45, 94, 100},
}};
}  // namespace

// Clamping keeps the index inside the table: -1 gives the first entry, 7 the last.
const QualityLevel& qualityLevel(int level) { return kLevels[std::clamp(level, 0, kQualityLevels - 1)]; }

// Level 1, for example, sends fps 30, quality 75, scale 100.
std::string ctrlMessage(int level) {
  const QualityLevel& q = qualityLevel(level);
  Json m = {{"t", "ctrl"}, {"fps", q.fps}, {"quality", q.quality}, {"scale", q.scale},
            {"pref", "balanced"}, {"png", true}};
  return m.dump();
}

}  // namespace omb::viewer
