/*
 * Runs the relay's signaling server inside the host process and hands the caller a shared handle
 * to it, or an error text when no port could be bound.
 */
#include "host/core/embedded.h"

#include "common/log.h"
#include "relay/server.h"

namespace omb::host {

struct EmbeddedSignal {
  explicit EmbeddedSignal(relay::ServerOptions o) : server(std::move(o)) {}
  relay::SignalServer server;
};

EmbeddedStart startEmbeddedSignal(int firstPort, int lastPort) {
  EmbeddedStart r;
  // Two threads are plenty for one host's viewers.
  auto svc = std::make_shared<EmbeddedSignal>(relay::ServerOptions{.policy = relay::embeddedPolicy(), .threads = 2});
  // Binding comes before start, so a failure returns early with a null service and port 0.
  if (auto err = svc->server.listenFirstFree("0.0.0.0", std::uint16_t(firstPort), std::uint16_t(lastPort))) {
    r.error = err->message;
    return r;
  }
  svc->server.start([](const std::string& e) { logf("内置信令服务退出: {}", e); });
  // Read back from the server, since a 0..0 range gives no usable number, and before svc is moved
  // from.
  r.port = svc->server.port();
  r.service = std::move(svc);
  logf("内置信令已启动：TCP {}（控制端可不装服务器直接连）", r.port);
  return r;
}

std::size_t embeddedHostCount(const EmbeddedSignal& s) { return s.server.hostCount(); }

}  // namespace omb::host
