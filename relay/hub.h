#pragma once
// `hub`: the online table (lower-cased code → host peer) and the
// attempt table (client address → failWin), both under one lock.
//
// Thread-safe; called from any reader task. The hub's lock is never held while
// a peer lock is taken (it only stores and hands out references).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "relay/policy.h"

namespace omb::relay {

class Peer;

class Hub {
 public:
  // `clock` times the attempt window.
  Hub(const Timing& timing, omb::Clock& clock) : timing_(timing), clock_(clock) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // `register` (a C++ keyword): stores the peer under the
  // lower-cased code and answers the peer it replaced, if any.
  std::shared_ptr<Peer> registerPeer(std::string_view code, std::shared_ptr<Peer> peer);
  // Removes the entry only if it still refers to this very peer.
  void unregister(std::string_view code, const Peer* peer);
  std::shared_ptr<Peer> find(std::string_view code) const;
  std::size_t hostCount() const;
  // Every registered host (a pushed update goes to each).
  std::vector<std::shared_ptr<Peer>> hosts() const;
  // Counts one join attempt for `ip`; true when over the limit (fixed window).
  bool tooManyFails(const std::string& ip);
  // Drops every entry (server shut-down).
  std::vector<std::shared_ptr<Peer>> clear();
  std::size_t attemptEntries() const;

 private:
  struct FailWin {
    std::int64_t n = 0;
    std::int64_t atMs = 0;  // monotonic
  };
  const Timing& timing_;
  omb::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> online_;
  std::unordered_map<std::string, FailWin> attempts_;
  std::int64_t lastSweepMs_ = 0;
};

}  // namespace omb::relay
