// relay: the signaling server. Parses the flags, sets up
// the log and serves until the listener fails (exit 1).
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "relay/flags.h"
#include "relay/net_addr.h"
#include "relay/server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = omb::relay::parseRelayFlags(argc > 0 ? argv[0] : "relay", args);
  if (!parsed.flags) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitCode;
  }
  const auto& f = *parsed.flags;
  omb::logInit({.prefix = "relay"});

  omb::relay::ServerOptions opts;
  opts.policy = omb::relay::relayPolicy(*omb::relay::parseAddrBlocks(f.trustedProxy));
  opts.origin = f.origin;
  omb::relay::SignalServer server(std::move(opts));
  if (auto err = server.listen(f.addr)) {
    omb::logLine(err->message);
    return 1;
  }
  omb::logf("信令服务器监听 {}（WebSocket: /ws/agent, /ws/viewer）", f.addr);
  std::string why = server.run();
  omb::logLine(why);
  return 1;
}
