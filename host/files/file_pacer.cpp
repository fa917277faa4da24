/*
 * Refills the bucket from the time passed since the last call, adjusts the rate to the link
 * signals, then either takes the tokens for one message or returns a wait. A wait takes nothing,
 * so the caller must ask again after it.
 */
#include "host/files/file_pacer.h"

#include <algorithm>

namespace omb::files {

std::chrono::nanoseconds filePacer::take(SteadyTime now, std::uint64_t n, std::uint64_t buffered,
                                         std::uint64_t limit, std::int64_t lagMs,
                                         std::int64_t rttMs) {
  std::lock_guard lock(mu);
  if (last == SteadyTime{}) {
    rate = kPacerStartRate;
    tokens = kPacerStartTokens;
    last = goodAt = now;
  }
  std::uint64_t lim = limit ? limit : kPacerDefaultLimit;
  bool trouble = lagMs >= kPacerLagTrouble || (buffered > 2 * lim && buffered > kPacerBufferFloor);
  if (rttMs > 0) {
    if (rttMin == 0 || rttMin > rttMs) rttMin = rttMs;
    if (rttMs > rttMin + kPacerRttRise && rttMs > kPacerRttFloor) trouble = true;
  }
  double need = double(n);
  if (now > last) {
    tokens += std::chrono::duration<double>(now - last).count() * rate;
    // Idle time saves up at most two messages of this size, so a long pause cannot end in a burst.
    tokens = std::min(tokens, 2 * need);
    last = now;
  }
  if (trouble) {
    // Halves on each call that sees trouble: 524288, 262144, then the floor of 131072.
    rate = std::max(rate * 0.5, kPacerMinRate);
    goodAt = now;
    tokens = std::min(tokens, need);
  } else if (now - goodAt > kPacerQuiet) {
    rate = std::min(rate * 1.3, kPacerMaxRate);
    goodAt = now;
  }
  if (need <= tokens) {
    tokens -= need;
    return std::chrono::nanoseconds(0);
  }
  // At the start, 49152 bytes against 13107 tokens wait 36045 / 524288 s, about 69 ms.
  auto wait = std::chrono::ceil<std::chrono::nanoseconds>(
      std::chrono::duration<double>((need - tokens) / rate));
  return std::clamp<std::chrono::nanoseconds>(wait, kPacerMinWait, kPacerMaxWait);
}

std::int64_t filePacer::rateNow() {
  std::lock_guard lock(mu);
  return std::int64_t(last == SteadyTime{} ? kPacerStartRate : rate);
}

}  // namespace omb::files
