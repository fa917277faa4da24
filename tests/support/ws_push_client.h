#pragma once
// A WebSocket client on loopback with its own I/O thread, for tests where
// the other end talks first and at any time (a host's end of the signaling
// server): every incoming text message goes to `onText` on that thread, in
// arrival order; sendText may be called from any thread (writes are queued
// and go out one at a time).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace omb::test {

class WsPushClient {
 public:
  WsPushClient();
  ~WsPushClient();
  WsPushClient(const WsPushClient&) = delete;
  WsPushClient& operator=(const WsPushClient&) = delete;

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
