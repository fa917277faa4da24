#pragma once
// One WebSocket connection to the signaling server. It lives on the task that
// runs `Agent::connectOnce` (an event loop private to that connection); other
// tasks only queue messages on it through `send`.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace omb::host {

class ServerConn {
 public:
  struct Impl;
  explicit ServerConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Thread-safe and non-blocking: queues one message (text or binary) for
  // the connection's writer. False when the connection is closed or its
  // queue is full (the message is dropped).
  bool send(std::string text, Bytes binary, bool isText);
  // Queues one message and waits up to `max` for its write to finish; how
  // long it took from queueing, or none when it failed or timed out. With
  // `abandon`, the wait also ends (none) once that flag is up; the message
  // stays queued.
  std::optional<std::chrono::microseconds> sendWait(std::string text, Bytes binary, bool isText,
                                                    std::chrono::milliseconds max,
                                                    const std::atomic<bool>* abandon = nullptr);
  // Thread-safe: ends the connection; its read loop returns.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace omb::host
