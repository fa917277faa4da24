#pragma once
// Version texts as the update server and the host write them ("v0.2",
// "0.1.0-beta", "1.x").
#include <cstdint>
#include <string_view>
#include <vector>

namespace omb::update {

// Lower-cased, one leading "v" dropped, trimmed, cut at the first "-" or
// "+", split at "."; each part a decimal integer, 0 when it is not one.
std::vector<std::int64_t> verParts(std::string_view v);
// -1, 0 or +1; a missing part counts as 0.
int cmpVer(std::string_view a, std::string_view b);
// Whether a version from the network may name a downloaded file and go into
// log lines: 1 to 64 printable bytes, no path separators.
bool safeVersion(std::string_view v);

}  // namespace omb::update
