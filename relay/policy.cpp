#include "relay/policy.h"

#include <fmt/format.h>

#include "relay/net_addr.h"

namespace omb::relay {

std::vector<AddrBlock> loopbackBlocks() { return *parseAddrBlocks("127.0.0.0/8,::1"); }

Policy relayPolicy(std::vector<AddrBlock> trustedProxies) {
  Policy p;
  p.clientAddr = {.readForwardedFor = true, .trustedProxies = std::move(trustedProxies)};
  p.limitAttempts = true;
  p.kickedReason = "另一个实例使用了同一个连接码";
  p.logs.hostOnline = [](std::string_view code, std::string_view name, std::string_view v, std::string_view addr) {
    return fmt::format("relay: 被控端上线 code={} name={} v={} from={}", code, name, v, addr);
  };
  p.logs.hostOffline = [](std::string_view code) { return fmt::format("relay: 被控端下线 code={}", code); };
  p.logs.paired = [](std::string_view viewer, std::string_view code, std::string_view hostName) {
    return fmt::format("relay: 控制端 {} 接入 code={}（被控端 {}）", viewer, code, hostName);
  };
  p.logs.relayMode = [](std::string_view code) {
    return fmt::format("relay: 会话 {} 转为中转模式（P2P 未连通）", code);
  };
  p.logs.viewerLeft = [](std::string_view code) {
    return fmt::format("relay: 控制端断开，已通知被控端 code={}", code);
  };
  p.logs.queueFull = [](std::string_view addr) {
    return fmt::format("relay: {} 发送队列已满，丢弃一条消息", addr);
  };
  return p;
}

Policy embeddedPolicy() {
  Policy p;
  p.clientAddr = {.readForwardedFor = false, .trustedProxies = {}};
  p.limitAttempts = false;
  p.kickedReason = "同一连接码在别处重新注册";
  p.welcomeEmbedded = true;
  p.joinClearsBinary = true;
  p.healthEmbedded = true;
  p.logs.hostOnline = [](std::string_view code, std::string_view, std::string_view, std::string_view) {
    return fmt::format("内置信令：被控端已注册 code={}", code);
  };
  p.logs.paired = [](std::string_view viewer, std::string_view code, std::string_view) {
    return fmt::format("内置信令：控制端 {} 接入 code={}", viewer, code);
  };
  p.logs.relayMode = [](std::string_view code) {
    return fmt::format("内置信令：会话 {} 转为经本机中转（P2P 未连通）", code);
  };
  p.logs.viewerLeft = [](std::string_view code) { return fmt::format("内置信令：控制端断开 code={}", code); };
  // hostOffline and queueFull stay empty: no line.
  return p;
}

}  // namespace omb::relay
