#pragma once
// The directory that relay nodes share: which node holds each connection
// code (a lease the holder refreshes while the host stays connected), the
// join-attempt counts per client address, whether a node is alive, and one
// message channel per node. What the relay does with these is in
// cross_node.h; the Redis implementation is redis_directory.h.
//
// Threads: every method may be called from any thread. Callbacks run on the
// directory's own thread, are called exactly once (with a failure value when
// the store cannot be reached or the directory stops), and must not block.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace omb::relay {

struct DirectorySettings {
  // A lease not refreshed for this long lapses: a dead node's codes vanish
  // within it. Refreshed every third of it.
  std::chrono::milliseconds leaseTtl{5000};
};

class Directory {
 public:
  // An envelope published to this node's channel.
  using Incoming = std::function<void(std::string_view bytes)>;
  // A claim of this node found holding another value on refresh: another
  // node took the code over.
  using LeaseLost = std::function<void(const std::string& key, const std::string& value)>;
  // Every refresh period, after the leases were refreshed.
  using Tick = std::function<void()>;

  virtual ~Directory() = default;

  // A random id, unique per process.
  virtual const std::string& nodeId() const = 0;
  // Installs the handlers and starts delivering; once, before use.
  virtual void start(Incoming incoming, LeaseLost lost, Tick tick) = 0;
  // Stops delivering, fails what is pending and joins the directory's thread.
  // Idempotent; the handlers are dropped before it returns.
  virtual void stop() = 0;

  // Stores `value` under `key` with a lease kept alive until release();
  // `done` gets the value it replaced, if any (nullopt also on failure).
  virtual void claim(std::string key, std::string value,
                     std::function<void(std::optional<std::string> previous)> done) = 0;
  // Ends the lease; the entry is removed only if it still holds `value`.
  virtual void release(std::string key, std::string value) = 0;
  // The value under `key`; nullopt when missing, `failed` when unreachable.
  virtual void lookup(std::string key, std::function<void(std::optional<std::string> value, bool failed)> done) = 0;
  // Counts one attempt for `ip` in a fixed window; the count so far, or -1
  // when the store cannot be reached.
  virtual void countAttempt(std::string ip, std::chrono::milliseconds window,
                            std::function<void(std::int64_t n)> done) = 0;
  // Whether `node` has refreshed its own lease within the last lease time
  // (true on failure: a store outage does not end sessions).
  virtual void nodeAlive(std::string node, std::function<void(bool)> done) = 0;
  // Publishes to `node`'s channel; `done(received)`: false when no node
  // listened (dead) or the store could not be reached.
  virtual void publish(const std::string& node, std::string bytes, std::function<void(bool received)> done) = 0;

  // Latest round trip to the store in microseconds; -1 before the first.
  virtual std::int64_t roundTripUs() const = 0;
};

}  // namespace omb::relay
