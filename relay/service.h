#pragma once
// The state one signaling service shares between its connections: policy,
// timing, the hub and the list of live peers (for shut-down).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/clock.h"
#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/policy.h"
#include "relay/turn_creds.h"

namespace omb::relay {

class Peer;
class ReleaseDir;
class CrossNode;

struct Service {
  Service(Policy p, Timing t, std::string o, omb::Clock& c, TurnSettings tu = {})
      : policy(std::move(p)), timing(std::move(t)), origin(std::move(o)), clock(c), turn(std::move(tu)),
        hub(timing, c) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Policy policy;
  const Timing timing;
  const std::string origin;  // "*" accepts every Origin
  omb::Clock& clock;         // the attempt window, the drop lines, the memory trims, TURN credential dates
  const TurnSettings turn;   // handed out with each pairing when enabled
  Hub hub;
  Metrics metrics;
  // Published releases ("-updates"); null: none served.
  std::shared_ptr<const ReleaseDir> releases;
  // The administrator's token for pushing updates; empty: no admin endpoint.
  std::string adminToken;
  // Pairing with hosts on other nodes through the shared directory; null: this
  // node alone.
  std::shared_ptr<CrossNode> cross;

  // The most bytes any one peer has had queued (stats for tests and probes).
  std::atomic<std::size_t> peakQueued{0};
  void noteQueued(std::size_t bytes);

  std::mutex peersMu;
  std::unordered_set<Peer*> peers;  // every live peer; entries removed by ~Peer

  // Writes one line through the policy's sink (or the program log).
  void log(const std::string& line) const;

  // Called as a peer goes: hands freed memory back to the system, at once
  // after a peer that held a large queue, else at most once a second.
  void releaseMemory(bool large);

 private:
  std::mutex trimMu_;
  std::int64_t lastTrimMs_ = 0;
  bool trimmed_ = false;
};

}  // namespace omb::relay
