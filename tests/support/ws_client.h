#pragma once
// A blocking WebSocket test client over Beast with time limits on every wait,
// and a raw HTTP helper. Each client owns its own io_context, so tests drive
// many clients from one thread without sleeping.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/message.h"

namespace omb::test {

using namespace std::chrono_literals;

struct WsMessage {
  std::string data;
  bool text = true;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and upgrades; false on failure (reply holds the HTTP answer then).
  bool connect(std::uint16_t port, const std::string& target,
               const std::map<std::string, std::string>& headers = {}, HttpReply* reply = nullptr);
  // Next message, or nothing when none arrives within `limit` or the
  // connection ended (see closed()). A timed-out read stays pending.
  std::optional<WsMessage> read(std::chrono::milliseconds limit = 5000ms);
  // Next text message parsed, skipping nothing.
  std::optional<std::string> readText(std::chrono::milliseconds limit = 5000ms);
  bool sendText(const std::string& s, std::chrono::milliseconds limit = 10000ms);
  bool sendBinary(const std::string& s, std::chrono::milliseconds limit = 10000ms);
  // True once a read failed (connection closed or reset).
  bool closed() const { return closed_; }
  // Waits until the connection is seen closed, discarding messages.
  bool waitClosed(std::chrono::milliseconds limit = 5000ms);
  // Stops answering pings: the client no longer reads.
  void abort();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
};

// Skips text messages until one of type `t` (a JSON object); none when the
// limit passes or the connection ends first.
std::optional<Json> nextOfType(WsClient& c, const std::string& t, std::chrono::milliseconds limit = 20000ms);

// One HTTP/1.1 request; status 0 when the connection failed.
HttpReply httpGet(std::uint16_t port, const std::string& target,
                  const std::map<std::string, std::string>& headers = {}, const std::string& method = "GET");

}  // namespace omb::test
