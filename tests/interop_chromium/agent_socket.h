#pragma once
// The host's end of the signaling server for the interop test: one WebSocket
// to "/ws/agent" with its own I/O thread. Every incoming text message goes to
// `onText` on that thread, in arrival order; sendText may be called from any
// thread (writes are queued and go out one at a time).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace omb::test {

class AgentSocket {
 public:
  AgentSocket();
  ~AgentSocket();
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

  // Connects to 127.0.0.1:port and upgrades `target`; then reads until close.
  // An error text, empty on success.
  std::string connect(std::uint16_t port, const std::string& target,
                      std::function<void(std::string)> onText);
  void sendText(std::string text);
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace omb::test
