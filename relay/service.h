#pragma once
// The state one signaling service shares between its connections: policy,
// timing, the hub and the list of live peers (for shut-down).
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "relay/hub.h"
#include "relay/policy.h"

namespace omb::relay {

class Peer;

struct Service {
  Service(Policy p, Timing t, std::string o)
      : policy(std::move(p)), timing(std::move(t)), origin(std::move(o)), hub(timing) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Policy policy;
  const Timing timing;
  const std::string origin;  // "*" accepts every Origin
  Hub hub;

  std::mutex peersMu;
  std::unordered_set<Peer*> peers;  // every live peer; entries removed by ~Peer

  // Writes one line through the policy's sink (or the program log).
  void log(const std::string& line) const;
};

}  // namespace omb::relay
