#pragma once
// A small signaling server on loopback for driving the host's connection:
// accepts WebSocket upgrades, records what the host sends, sends what the
// test asks for. Its own event-loop thread; every method is thread-safe.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/message.h"

namespace omb::host::test {

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  // Number of accepted WebSocket connections so far.
  int connections() const;
  bool waitConnections(int n, std::chrono::milliseconds d = std::chrono::seconds(20));
  std::string lastTarget() const;

  // Next text message received (any connection), in order.
  std::optional<std::string> nextText(std::chrono::milliseconds d = std::chrono::seconds(20));
  // Skips messages until one of type `t`.
  std::optional<Json> next(const std::string& t, std::chrono::milliseconds d = std::chrono::seconds(20));
  // True when no message of type `t` arrives within `d`.
  bool quiet(const std::string& t, std::chrono::milliseconds d);
  void clearReceived();
  // The first 64 binary messages received, and how many came in all.
  std::vector<std::string> binaries() const;
  std::size_t binaryCount() const;

  void send(const std::string& text);
  void sendJSON(const Json& j);
  void sendBinary(std::size_t size);
  void ping(const std::string& payload);
  // Stops reading and pinging: the connection stays open but silent.
  void silence();
  // True when the current connection has been closed by the peer.
  bool waitPeerClosed(std::chrono::milliseconds d = std::chrono::seconds(20));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace omb::host::test
