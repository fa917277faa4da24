#pragma once
// Guessing the viewer's NAT ports: extra low-priority remote candidates on
// its public address around the ports it showed us.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/rtc/types.h"

namespace omb::host {

struct candParts {
  std::string addr;
  int port = 0;
  std::string typ;
};

struct predictPlan {
  std::string pubIP;
  std::vector<int> anchors;  // at most kMaxAnchors
  std::string ufrag;
  std::string mid;
};

inline constexpr int kPredictSpread1 = 8;
inline constexpr int kPredictSpread2 = 32;
inline constexpr int kPredictWave2DelayMs = 8000;
inline constexpr std::size_t kMaxAnchors = 6;

// Address, port and type of a candidate line (without "candidate:");
// nothing unless it has more than 7 fields, "typ" at index 6 and a port 1..65535.
std::optional<candParts> parseCandLine(std::string_view text);

// The rest of the first line beginning with `prefix`, trimmed; empty if none.
std::string attrValue(std::string_view sdp, std::string_view prefix);

bool isLocalOnlyAddr(std::string_view addr);

predictPlan planFromCands(const std::vector<candParts>& cands, const std::string& ufrag,
                          std::string mid);

struct predictBatch {
  std::vector<rtc::IceCandidate> cands;
  std::vector<int> ports;
};

// Candidates for every port within `spread` of each anchor that is not yet
// in `injected`, limited to 1024..65535.
predictBatch buildPredictCands(const predictPlan& plan, int spread, const std::set<int>& injected);

// "[40000 40001]" as the log shows anchor lists.
std::string formatPorts(const std::vector<int>& ports);

}  // namespace omb::host
