// relay: the signaling server. Parses the flags, sets up
// the log and serves until the listener fails (exit 1).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "relay/commands.h"
#include "relay/flags.h"
#include "relay/net_addr.h"
#include "relay/platform/serving_certificate.h"
#include "relay/redis_directory.h"
#include "relay/server.h"

// Runs the relay from start to exit. A command found in the arguments ends the process with its
// own status; otherwise the flags become server options, and the token file, certificate and
// shared directory are loaded if configured. A failure to load one of them is logged and ends the
// process with status 1 before the listener opens. Once listening, the server runs until it
// returns a reason, which is logged.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = omb::relay::runCommand(args)) return *status;
  auto parsed = omb::relay::parseRelayFlags(argc > 0 ? argv[0] : "relay", args);
  if (!parsed.flags) {
    // The log isn't set up yet at this point, so the parser's text goes straight to stderr.
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitCode;
  }
  const auto& f = *parsed.flags;
  omb::logInit({.prefix = "relay"});

  omb::relay::ServerOptions opts;
  opts.policy = omb::relay::relayPolicy(*omb::relay::parseAddrBlocks(f.trustedProxy));
  opts.origin = f.origin;
  opts.turn = {.url = f.turn, .secret = f.turnSecret};
  opts.updatesDir = f.updates;
  if (!f.adminToken.empty()) {
    std::ifstream in(f.adminToken, std::ios::binary);
    std::string token((std::istreambuf_iterator<char>(in)), {});
    // Trimming keeps a trailing newline in the file from becoming part of the token or counting
    // towards its length. A file that can't be opened gives an empty token, which the length check
    // then catches.
    opts.adminToken = std::string(omb::trimSpace(token));
    if (opts.adminToken.size() < 16) {
      omb::logf("管理令牌文件 {} 无法读取或少于 16 个字符", f.adminToken);
      return 1;
    }
  }
  // Declared before the server and outside the block below, so it is destroyed after the server
  // whose options carry its context.
  std::unique_ptr<omb::relay::ServingCertificate> cert;
  if (!f.tlsCert.empty()) {
    auto loaded = omb::relay::ServingCertificate::load(f.tlsCert, f.tlsKey);
    if (!loaded) {
      omb::logLine("TLS: " + loaded.error().message);
      return 1;
    }
    cert = std::move(*loaded);
    opts.tls = cert->context();
  }
  if (!f.redis.empty()) {
    auto dir = omb::relay::openRedisDirectory(f.redis, {});
    if (!dir) {
      omb::logLine("relay: " + dir.error().message);
      return 1;
    }
    opts.directory = *dir;
  }
  omb::relay::SignalServer server(std::move(opts));
  if (auto err = server.listen(f.addr)) {
    omb::logLine(err->message);
    return 1;
  }
  omb::logf("信令服务器监听 {}（WebSocket: /ws/agent, /ws/viewer）", f.addr);
  if (!f.tlsCert.empty()) omb::logf("TLS 已启用：证书 {}", f.tlsCert);
  if (!f.updates.empty()) omb::logf("被控端发布目录：{}（/api/agent/latest 与 /dl/）", f.updates);
  if (!opts.adminToken.empty()) omb::logLine("管理接口已启用：本机 /api/admin/push-update");
  if (!f.turn.empty()) omb::logf("TURN 已启用：{}（每次配对下发临时凭据）", f.turn);
  if (!f.redis.empty()) omb::logf("relay: 共享目录已连接（Redis），本节点 {}", server.nodeId());
  std::string why = server.run();
  omb::logLine(why);
  return 1;
}
