/*
 * Fills one Policy record for each way the service runs. A field that a function does not set
 * keeps the default from the struct, which matters when a default changes. The log entries are
 * formatters that capture nothing and return a finished line; they write nothing themselves. Text
 * arguments pass through q, while drop counts are numbers and go in directly.
 */
#include "relay/policy.h"

#include <fmt/format.h>

#include "common/text.h"
#include "relay/net_addr.h"

namespace omb::relay {

namespace {

// Every value in these lines comes from the network: quoted, so that a line
// feed in a host name cannot start a line of its own, and cut when long.
std::string q(std::string_view s) { return quoteText(s, 128); }

}  // namespace

// The literal is fixed, so the parse result is dereferenced without a check; an edit here must
// keep it parseable.
std::vector<AddrBlock> loopbackBlocks() { return *parseAddrBlocks("127.0.0.0/8,::1"); }

Policy relayPolicy(std::vector<AddrBlock> trustedProxies) {
  Policy p;
  p.clientAddr = {.readForwardedFor = true, .trustedProxies = std::move(trustedProxies)};
  p.limitAttempts = true;
  p.serveMetrics = true;
  p.kickedReason = "另一个实例使用了同一个连接码";
  p.logs.hostOnline = [](std::string_view code, std::string_view name, std::string_view v, std::string_view addr) {
    return fmt::format("relay: 被控端上线 code={} name={} v={} from={}", q(code), q(name), q(v), q(addr));
  };
  p.logs.hostOffline = [](std::string_view code) { return fmt::format("relay: 被控端下线 code={}", q(code)); };
  p.logs.paired = [](std::string_view viewer, std::string_view code, std::string_view hostName) {
    return fmt::format("relay: 控制端 {} 接入 code={}（被控端 {}）", q(viewer), q(code), q(hostName));
  };
  p.logs.relayMode = [](std::string_view code) {
    return fmt::format("relay: 会话 {} 转为中转模式（P2P 未连通）", q(code));
  };
  p.logs.viewerLeft = [](std::string_view code) {
    return fmt::format("relay: 控制端断开，已通知被控端 code={}", q(code));
  };
  p.logs.queueFull = [](std::string_view addr, std::int64_t dropped) {
    // One drop has a wording without a number; any other count is printed, so 7 drops since the
    // previous line give one line with 7.
    if (dropped == 1) return fmt::format("relay: {} 发送队列已满，丢弃一条消息", q(addr));
    return fmt::format("relay: {} 发送队列已满，丢弃 {} 条消息", q(addr), dropped);
  };
  p.logs.oversized = [](std::string_view addr, std::string_view type, std::int64_t dropped) {
    return fmt::format("relay: {} 的 {} 消息过大，丢弃 {} 条", q(addr), q(type), dropped);
  };
  return p;
}

Policy embeddedPolicy() {
  Policy p;
  // Reading the header and limiting attempts are both on by default in the structs, so this
  // variant has to switch them off explicitly. serveMetrics is off by default and needs no line
  // here.
  p.clientAddr = {.readForwardedFor = false, .trustedProxies = {}};
  p.limitAttempts = false;
  p.kickedReason = "同一连接码在别处重新注册";
  p.welcomeEmbedded = true;
  p.joinClearsBinary = true;
  p.healthEmbedded = true;
  // The signature is shared with the relay's formatter; the unnamed arguments (name, version,
  // address) are left out of this line.
  p.logs.hostOnline = [](std::string_view code, std::string_view, std::string_view, std::string_view) {
    return fmt::format("内置信令：被控端已注册 code={}", q(code));
  };
  p.logs.paired = [](std::string_view viewer, std::string_view code, std::string_view) {
    return fmt::format("内置信令：控制端 {} 接入 code={}", q(viewer), q(code));
  };
  p.logs.relayMode = [](std::string_view code) {
    return fmt::format("内置信令：会话 {} 转为经本机中转（P2P 未连通）", q(code));
  };
  p.logs.viewerLeft = [](std::string_view code) { return fmt::format("内置信令：控制端断开 code={}", q(code)); };
  p.logs.oversized = [](std::string_view addr, std::string_view type, std::int64_t dropped) {
    return fmt::format("内置信令：控制端 {} 的 {} 消息过大，丢弃 {} 条", q(addr), q(type), dropped);
  };
  // hostOffline and queueFull stay empty: no line.
  return p;
}

}  // namespace omb::relay
