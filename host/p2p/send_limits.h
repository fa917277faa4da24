#pragma once
// Numbers of the media channel's backpressure, kept apart so they can be
// checked without a connection.
#include <algorithm>
#include <cstdint>

namespace omb::host {

inline constexpr std::uint64_t kMinBufferedLimit = 49152;
inline constexpr std::uint64_t kMaxKeyBufferedLimit = 786432;    // 768 KiB
inline constexpr std::uint64_t kDefaultBufferedLimit = 393216;   // no budget, non-key
inline constexpr std::uint64_t kCongestedBuffered = 196608;      // still "congested" below the limit
inline constexpr std::int64_t kCongestAfterMs = 1500;
inline constexpr std::int64_t kCongestExpireMs = 3000;
inline constexpr std::int64_t kDisconnectGraceMs = 3000;

// Buffered bytes above which a media message is dropped.
inline std::uint64_t bufferedLimit(std::uint64_t qBudget, bool key) {
  if (qBudget == 0) return key ? kMaxKeyBufferedLimit : kDefaultBufferedLimit;
  std::uint64_t l = std::max(qBudget, kMinBufferedLimit);
  // Never more room for a delta than for a key message, never past 768 KiB.
  return std::min(key ? 2 * l : l, kMaxKeyBufferedLimit);
}

// A send that takes longer than this counts as blocked (congestion).
inline std::int64_t blockThresholdMs(std::int32_t rttMs) {
  std::int64_t t = 3 * std::int64_t(rttMs);
  return t > 600 ? t : 600;
}

}  // namespace omb::host
