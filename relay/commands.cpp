/*
 * Runs the relay's one-shot commands: making a signing key, publishing a release file, and asking
 * a running relay over HTTP to push an update. `runCommand` picks the handler by the first word
 * and hands it the remaining arguments, which the handler splits through `parse`. Results go to
 * stdout and local errors to stderr. The exit status is 0 on success, 2 when the flags cannot be
 * parsed and 1 for other failures.
 */
#include "relay/commands.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/release_sign.h"
#include "common/text.h"
#include "relay/flags.h"
#include "relay/net_addr.h"
#include "relay/platform/private_file.h"
#include "relay/releases.h"

namespace omb::relay {

namespace {

namespace http = boost::beast::http;

int fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// Nothing when the file cannot be opened. An empty file gives an empty string, so a caller that
// needs content must check for it.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flags then positional arguments; the usage on error.
struct Parsed {
  std::map<std::string, std::string> flags;
  std::vector<std::string> rest;
};
std::optional<Parsed> parse(const std::string& name, const std::vector<flagSpec>& specs,
                            const std::vector<std::string>& args) {
  auto p = parseFlags(specs, args);
  if (!p) {
    // An empty message leaves only the usage text to print.
    if (!p.error().message.empty()) std::fprintf(stderr, "%s\n", p.error().message.c_str());
    std::fputs(usageText("relay " + name, specs).c_str(), stderr);
    return std::nullopt;
  }
  // parseFlags stops at the first non-flag: what follows is positional.
  Parsed out{*p, {}};
  std::size_t i = 0;
  // Steps over the same arguments that parseFlags consumed, counting on every flag having a value:
  // "-key=K" is one argument, "-key K" is two. For "-version 1.2 app.bin", i moves from 0 to 2 and
  // "app.bin" is the positional argument. A lone "-" is too short to be a flag and counts as
  // positional.
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") {
    bool inlineValue = args[i].find('=') != std::string::npos;
    i += inlineValue ? 1 : 2;
  }
  // The "--" ends the flags and is not itself positional.
  if (i < args.size() && args[i] == "--") ++i;
  for (; i < args.size(); ++i) out.rest.push_back(args[i]);
  return out;
}

int keygen(const std::vector<std::string>& args) {
  static const std::vector<flagSpec> specs = {{"out", "", "私钥文件（PEM，新建，仅本人可读）"}};
  auto p = parse("keygen", specs, args);
  // `parse` has already printed the usage when it returns nothing, so only the status 2 is left to
  // give. Flags that parse but lack -out give 1.
  if (!p || p->flags["out"].empty()) return p ? fail("需要 -out") : 2;
  auto keys = generateSigningKeys();
  if (!keys) return fail(keys.error().message);
  // The private key is stored before the public one is printed, so a printed public key has its
  // private half on disk.
  switch (writeNewPrivateFile(p->flags["out"], keys->privatePem)) {
    case PrivateFileStatus::written:
      break;
    case PrivateFileStatus::notCreated:
      return fail(fmt::format("创建 {} 失败（已存在？）", p->flags["out"]));
    case PrivateFileStatus::failed:
      return fail(fmt::format("写入 {} 失败", p->flags["out"]));
  }
  std::printf("%s\n", keys->publicKey.c_str());
  return 0;
}

int publish(const std::vector<std::string>& args) {
  static const std::vector<flagSpec> specs = {
      {"updates", "", "发布目录（与 relay -updates 相同）"},
      {"key", "", "发布私钥文件（PEM，relay keygen 生成）"},
      {"version", "", "版本号"},
      {"notes", "", "更新说明"},
  };
  auto p = parse("publish", specs, args);
  if (!p) return 2;
  // Indexing the map turns an absent name into an empty value, so the check below covers flags
  // that are missing as well as empty ones.
  auto& f = p->flags;
  if (f["updates"].empty() || f["key"].empty() || f["version"].empty() || p->rest.size() != 1)
    return fail("用法：relay publish -updates DIR -key KEY.pem -version V [-notes T] FILE");
  auto pem = readText(f["key"]);
  if (!pem) return fail(fmt::format("读取 {} 失败", f["key"]));
  // Milliseconds since the Unix epoch.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = publishRelease({.dir = f["updates"], .file = p->rest[0], .version = f["version"], .privatePem = *pem,
                           .notes = f["notes"], .atMs = now});
  if (!r) return fail(r.error().message);
  std::printf("%s\n", r->dump(2).c_str());
  return 0;
}

int pushUpdate(const std::vector<std::string>& args) {
  static const std::vector<flagSpec> specs = {
      {"addr", "127.0.0.1:8090", "本机 relay 的监听地址"},
      {"admin-token", "", "管理令牌文件（与 relay -admin-token 相同）"},
  };
  auto p = parse("push-update", specs, args);
  if (!p) return 2;
  auto token = readText(p->flags["admin-token"]);
  if (!token || trimSpace(*token).empty()) return fail("需要 -admin-token 指向非空的令牌文件");
  std::string err;
  auto hp = splitHostPort(p->flags["addr"], &err);
  if (!hp) return fail(err);
  // A listen address may have no host part; the command then connects over loopback.
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket sock(io);
    boost::asio::connect(sock, resolver.resolve(host, hp->port));
    http::request<http::string_body> req{http::verb::post, "/api/admin/push-update", 11};
    req.set(http::field::host, host);
    // Trimmed again because the file may end in a newline, which must not get into a header line.
    req.set(http::field::authorization, "Bearer " + std::string(trimSpace(*token)));
    req.set(http::field::content_type, "application/json");
    // Without a VERSION argument the relay receives an empty version string.
    req.body() = Json{{"version", p->rest.empty() ? std::string() : p->rest[0]}}.dump();
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    std::printf("%s\n", res.body().c_str());
    // The body is printed whatever the status, so a refusal can be read, but only 200 counts as
    // success.
    return res.result() == http::status::ok ? 0 : 1;
  } catch (const std::exception& e) {
    // Resolving, connecting, writing and reading all throw on failure and end up here.
    return fail(fmt::format("连接 {} 失败：{}", p->flags["addr"], e.what()));
  }
}

}  // namespace

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // `args` is not empty at this point, so stepping past the command name is valid.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "keygen") return keygen(rest);
  if (args[0] == "publish") return publish(rest);
  if (args[0] == "push-update") return pushUpdate(rest);
  return std::nullopt;
}

}  // namespace omb::relay
