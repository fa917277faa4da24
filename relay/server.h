#pragma once
// SignalServer: the signaling service of the relay (and, with
// embeddedPolicy(), the host's embedded service) on its own small
// thread pool: one HTTP server with "/ws/agent", "/ws/viewer" and "/healthz".
//
//   relay main:   SignalServer s({.policy = relayPolicy(proxies), .origin = o});
//                 if (auto err = s.listen(addr)) …;  std::string why = s.run();
//   host:         SignalServer s({.policy = embeddedPolicy()});
//                 auto port = s.listenFirstFree("0.0.0.0", 47600, 47609);
//                 s.start([](const std::string& e) { log("内置信令服务退出: " + e); });
//                 … s.hostCount() …
//
// Threads: listen*/start/run/stop from one owning thread; hostCount() and
// port() from any thread. The destructor stops the server and closes every
// connection. No Boost types in this header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "relay/directory.h"
#include "relay/policy.h"
#include "relay/turn_creds.h"

namespace omb::tls {
class ServerContext;
}

namespace omb::relay {

struct ServerOptions {
  Policy policy = relayPolicy();
  Timing timing{};
  std::string origin = "*";  // allowed Origin of upgrade requests; "*" accepts all
  unsigned threads = 0;      // 0: one per core
  omb::Clock* clock = nullptr;  // attempt window, drop lines, memory trims; null: the system clock
  // Serves HTTPS/WSS with its current certificate; null: plain HTTP (behind
  // a reverse proxy that ends TLS, or the host's embedded service).
  std::shared_ptr<tls::ServerContext> tls{};
  // With a URL and a secret, each pairing hands host and viewer TURN credentials.
  TurnSettings turn{};
  // A folder of published host releases (latest.json and the files); empty: none.
  std::string updatesDir{};
  // Token of the administrator's update push; empty: no admin endpoint.
  std::string adminToken{};
  // Shared with other relay nodes (openRedisDirectory); null: this node alone.
  // The server starts it and stops it with itself.
  std::shared_ptr<Directory> directory{};
};

// An error value: the text the caller logs.
struct ServeError {
  std::string message;
};

class SignalServer {
 public:
  explicit SignalServer(ServerOptions opts);
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  // Listens on a "host:port" address: ":8090" (every interface), "127.0.0.1:0",
  // "[::1]:8090", "localhost:http". Answers nothing on success, or the error
  // ("listen tcp :8090: bind: address already in use").
  std::optional<ServeError> listen(std::string_view addr);
  // Tries host:first … host:last in order and keeps the first that listens.
  // Error "TCP first~last 全部被占用" when none does.
  std::optional<ServeError> listenFirstFree(std::string_view host, std::uint16_t first, std::uint16_t last);
  // The port listened on (0 before listen).
  std::uint16_t port() const;

  // Serves in the background. `onFail` is called once, from a pool thread, if
  // accepting fails for good (not on stop()).
  void start(std::function<void(const std::string&)> onFail = {});
  // Serves on the pool until accepting fails; answers the error text.
  std::string run();
  // Closes the listener and every connection; joins the pool. Idempotent.
  void stop();

  // Hosts in the online table.
  std::size_t hostCount() const;
  // This node's id in the shared directory; empty without one.
  std::string nodeId() const;
  // The most bytes any one peer has had waiting in its send queue.
  std::size_t peakQueuedBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace omb::relay
