#pragma once
// One token bucket shared by every outgoing file transfer, so that downloads
// never crowd out the live picture: 512 KiB/s to start, halved on trouble
// (viewer lag, a rising round-trip time, a full media-channel buffer), +30 %
// after each quiet 0.9 s, kept within 128 KiB/s .. 6 MiB/s.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "host/files/steady_time.h"

namespace omb::files {

inline constexpr double kPacerStartRate = 524288;
inline constexpr double kPacerStartTokens = 13107;
inline constexpr double kPacerMinRate = 131072;
inline constexpr double kPacerMaxRate = 6291456;
inline constexpr std::int64_t kPacerLagTrouble = 260;     // ms
inline constexpr std::int64_t kPacerRttRise = 180;        // ms above the minimum
inline constexpr std::int64_t kPacerRttFloor = 200;       // ms
inline constexpr std::uint64_t kPacerBufferFloor = 163840;
inline constexpr std::uint64_t kPacerDefaultLimit = 262144;
inline constexpr auto kPacerQuiet = std::chrono::milliseconds(900);
inline constexpr auto kPacerMinWait = std::chrono::milliseconds(5);
inline constexpr auto kPacerMaxWait = std::chrono::milliseconds(400);

// Thread-safe; take() never sleeps, callers sleep outside the lock.
struct filePacer {
  std::mutex mu;
  double rate = 0;        // bytes per second
  double tokens = 0;      // bytes that may go now
  SteadyTime last{};      // last refill; the zero time means unused
  SteadyTime goodAt{};    // start of the current quiet period
  std::int64_t rttMin = 0;  // ms, 0 = none seen

  // Zero: send now (tokens consumed). Otherwise how long to wait before
  // asking again (5..400 ms).
  std::chrono::nanoseconds take(SteadyTime now, std::uint64_t n, std::uint64_t buffered,
                                std::uint64_t limit, std::int64_t lagMs, std::int64_t rttMs);

  // Current rate in bytes/s, truncated; the start rate before first use.
  std::int64_t rateNow();
};

}  // namespace omb::files
