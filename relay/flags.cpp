/*
 * Turns the argument list into a map from flag name to text, using a table of specs, and then
 * checks the values against each other. parseRelayFlags drives it: parseFlags fills in defaults
 * and overrides, a chain of checks stops at the first bad value, and the outcome holds either a
 * complete RelayFlags or an error text followed by the usage. The same table feeds parsing and
 * usageText, so a flag added there is accepted and listed at once, but it reaches the program only
 * when parseRelayFlags copies it out.
 */
#include "relay/flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "relay/net_addr.h"

namespace omb::relay {

namespace {

// Quotes the texts used here: escapes quotes, backslashes and
// control bytes; keeps other bytes.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // The casts matter where char is signed: a UTF-8 byte such as 0xE7 would be negative and be
      // taken for a control byte. Byte 0x01 comes out as \x01.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::map<std::string, std::string>> parseFlags(const std::vector<flagSpec>& specs,
                                                      const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  // Defaults go in first, so a successful parse has an entry for each spec and callers can index
  // by name without testing.
  for (const auto& s : specs) values[s.name] = s.def;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string name = s.substr(minuses);
    // Rejects forms such as "---x" and "-=v", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error{"bad flag syntax: " + s};
    ++i;
    std::optional<std::string> value;
    // Splits at the first '=' only, so "-turn=turn:h?x=1" gives the name "turn" and the value
    // "turn:h?x=1".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto found = std::find_if(specs.begin(), specs.end(), [&](const flagSpec& f) { return f.name == name; });
    if (found == specs.end()) {
      // Looked at only after the table, so a spec named "help" or "h" would take precedence.
      if (name == "help" || name == "h") return Error{};
      return Error{"flag provided but not defined: -" + name};
    }
    // "-name=" already holds an empty value and takes nothing more. Otherwise the next argument is
    // used whatever it looks like: "-origin -addr" sets origin to "-addr".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return Error{"flag needs an argument: -" + name};
    // A repeated flag overwrites the earlier value, so the last one wins.
    values[name] = *value;
  }
  return values;
}

std::string usageText(std::string_view prog, const std::vector<flagSpec>& specs) {
  auto sorted = specs;
  std::sort(sorted.begin(), sorted.end(), [](const flagSpec& a, const flagSpec& b) { return a.name < b.name; });
  std::string out = fmt::format("Usage of {}:\n", prog);
  for (const auto& f : sorted) {
    out += fmt::format("  -{} string\n    \t", f.name);
    std::string help = f.help;
    // The step of 6 is the length of the inserted text (newline, four spaces, tab); a shorter one
    // would find the same newline again and never finish.
    for (std::size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) help.replace(p, 1, "\n    \t");
    out += help;
    if (!f.def.empty()) out += " (default " + goQuote(f.def) + ")";
    out += "\n";
  }
  return out;
}

const std::vector<flagSpec>& relayFlagSpecs() {
  // The names must match the keys parseRelayFlags reads, because indexing the map with an unknown
  // name quietly yields an empty string. These defaults are the ones in effect after parsing,
  // since each member of RelayFlags is overwritten from the map.
  static const std::vector<flagSpec> specs = {
      {"addr", ":8090", "监听地址"},
      {"origin", "*", "允许的 WebSocket Origin（* 表示不校验，仅用于自建部署）"},
      {"trusted-proxy", "127.0.0.0/8,::1",
       "可信反向代理（逗号分隔的地址或网段）：只有 TCP 对端是其中之一时才采信 X-Forwarded-For"},
      {"tls-cert", "",
       "TLS 证书文件（PEM，可含中间证书）；与 -tls-key 一起给出时直接提供 https/wss，收到 SIGHUP 时重新读取"},
      {"tls-key", "", "TLS 私钥文件（PEM），与 -tls-cert 配对"},
      {"turn", "", "TURN 服务器（如 turn:turn.example.com:3478）；配对时向双方下发临时凭据，P2P 直连不通时经 TURN 中继"},
      {"turn-secret", "", "TURN 服务器的共享密钥（coturn 的 static-auth-secret），与 -turn 一起给出"},
      {"updates", "", "被控端发布目录：/api/agent/latest 取自其中的 latest.json，/dl/ 下提供其中的文件"},
      {"admin-token", "", "管理令牌文件：给出时本机可经 /api/admin/push-update 向所有被控端推送更新"},
      {"redis", "",
       "共享目录的 Redis 地址（redis://[:密码@]主机:端口/库 或 unix:/路径）；多个中继节点共用时，控制端可接入任一节点上的被控端"},
  };
  return specs;
}

RelayFlagsOutcome parseRelayFlags(std::string_view prog, const std::vector<std::string>& args) {
  RelayFlagsOutcome out;
  auto p = parseFlags(relayFlagSpecs(), args);
  std::string message;
  if (!p) {
    message = p.error().message;
  } else if (std::string bad; !parseAddrBlocks((*p)["trusted-proxy"], &bad)) {
    message = fmt::format("invalid value {} for flag -trusted-proxy: bad address {}",
                          goQuote((*p)["trusted-proxy"]), goQuote(bad));
  } else if ((*p)["tls-cert"].empty() != (*p)["tls-key"].empty()) {
    message = "flags -tls-cert and -tls-key must be given together";
  } else if ((*p)["turn"].empty() != (*p)["turn-secret"].empty()) {
    message = "flags -turn and -turn-secret must be given together";
  } else if (const auto& t = (*p)["turn"]; !t.empty() && !t.starts_with("turn:") && !t.starts_with("turns:")) {
    message = fmt::format("invalid value {} for flag -turn: not a turn: or turns: URL", goQuote(t));
  } else if (const auto& r = (*p)["redis"]; !r.empty() && !r.starts_with("redis://") && !r.starts_with("unix:")) {
    message = "invalid value for flag -redis: not a redis:// or unix: URL";  // not echoed: it may hold a password
  } else {
    // Filled by position from values that are all strings, so the compiler can't notice a swap;
    // keep this order equal to the member order of RelayFlags.
    out.flags = RelayFlags{(*p)["addr"],    (*p)["origin"], (*p)["trusted-proxy"], (*p)["tls-cert"],
                           (*p)["tls-key"], (*p)["turn"],   (*p)["turn-secret"],   (*p)["updates"],
                           (*p)["admin-token"], (*p)["redis"]};
    return out;
  }
  // A request for help ends here too, with code 2 and an empty message, so its output starts
  // directly with the usage.
  out.exitCode = 2;
  out.output = (message.empty() ? "" : message + "\n") + usageText(prog, relayFlagSpecs());
  return out;
}

}  // namespace omb::relay
