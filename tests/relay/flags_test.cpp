/*
 * Feeds argument lists to parseRelayFlags and checks the two outcomes it can report: a filled set
 * of flags, or no flags with exit code 2 and a printed message. The accepted cases cover spelling,
 * defaults and where parsing stops; the rejected ones cover syntax, bad values and options that
 * are valid only in pairs. The full usage text is compared exactly, and separate cases make sure
 * that passwords and shared secrets stay out of error output.
 */
#include <gtest/gtest.h>

#include "relay/flags.h"

namespace omb::relay {
namespace {

TEST(RelayFlags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, origin, proxy;
  };
  // One or two dashes and "=value" or a separate argument are equivalent, and the last repeat
  // wins. An explicit empty value replaces the default: "-addr=" gives "" and not ":8090". A flag
  // that needs a value takes the next argument even if it looks like a flag, so {"-addr",
  // "-origin"} sets addr to "-origin". Parsing stops at "--", "-" or the first plain word, which
  // is why the "-nope" after them is not an error.
  for (const Case& c : std::vector<Case>{
           {{}, ":8090", "*", "127.0.0.0/8,::1"},
           {{"-addr", ":9000"}, ":9000", "*", "127.0.0.0/8,::1"},
           {{"--addr", "127.0.0.1:1"}, "127.0.0.1:1", "*", "127.0.0.0/8,::1"},
           {{"-addr=:1", "--origin=https://a.b"}, ":1", "https://a.b", "127.0.0.0/8,::1"},
           {{"--origin", "x", "-origin", "y"}, ":8090", "y", "127.0.0.0/8,::1"},
           {{"-addr=", "-trusted-proxy", "10.0.0.1,::1"}, "", "*", "10.0.0.1,::1"},
           {{"-trusted-proxy="}, ":8090", "*", ""},
           {{"-addr", "-origin"}, "-origin", "*", "127.0.0.0/8,::1"},
           {{"stray", "-nope"}, ":8090", "*", "127.0.0.0/8,::1"},
           {{"--", "-nope"}, ":8090", "*", "127.0.0.0/8,::1"},
           {{"-addr", ":2", "-", "-nope"}, ":2", "*", "127.0.0.0/8,::1"},
       }) {
    auto out = parseRelayFlags("relay", c.args);
    // Must be fatal, since the checks below dereference flags; the output tells which argument was
    // refused.
    ASSERT_TRUE(out.flags) << out.output;
    EXPECT_EQ(out.flags->addr, c.addr);
    EXPECT_EQ(out.flags->origin, c.origin);
    EXPECT_EQ(out.flags->trustedProxy, c.proxy);
  }
}

TEST(RelayFlags, ErrorsPrintUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // Unknown flags are reported with one dash and without their value, so "--nope=1" is named
  // "-nope". The pair checks fire whichever half is given. Asking for help also ends with no flags
  // and exit code 2, but its output starts directly with the usage.
  for (const Case& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"-addr"}, "flag needs an argument: -addr"},
           {{"---addr", "x"}, "bad flag syntax: ---addr"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"-trusted-proxy", "10.0.0.1,bogus"},
            "invalid value \"10.0.0.1,bogus\" for flag -trusted-proxy: bad address \"bogus\""},
           {{"-tls-cert", "c.pem"}, "flags -tls-cert and -tls-key must be given together"},
           {{"-tls-key=k.pem"}, "flags -tls-cert and -tls-key must be given together"},
           {{"-turn", "turn:127.0.0.1:3478"}, "flags -turn and -turn-secret must be given together"},
           {{"-turn-secret=s3cr3t"}, "flags -turn and -turn-secret must be given together"},
           {{"-turn", "stun:127.0.0.1:3478", "-turn-secret", "s3cr3t"},
            "invalid value \"stun:127.0.0.1:3478\" for flag -turn: not a turn: or turns: URL"},
           {{"-h"}, "Usage of relay:"},
           {{"--help"}, "Usage of relay:"},
       }) {
    auto out = parseRelayFlags("relay", c.args);
    EXPECT_FALSE(out.flags);
    EXPECT_EQ(out.exitCode, 2);
    // Cuts at the first newline to compare the error alone; the next check finds the usage
    // anywhere in the output. Indexing args[0] relies on no case having an empty list.
    EXPECT_EQ(out.output.substr(0, out.output.find('\n')), c.firstLine) << c.args[0];
    EXPECT_NE(out.output.find("Usage of relay:\n"), std::string::npos);
  }
}

TEST(RelayFlags, UsageText) {
  auto out = parseRelayFlags("relay", {"-h"});
  // Compared byte for byte, so adding or rewording an option means editing this text too. Options
  // are listed alphabetically, and a default is shown only where it is not empty.
  EXPECT_EQ(out.output,
            "Usage of relay:\n"
            "  -addr string\n    \t监听地址 (default \":8090\")\n"
            "  -admin-token string\n    \t管理令牌文件：给出时本机可经 /api/admin/push-update 向所有被控端推送更新\n"
            "  -origin string\n    \t允许的 WebSocket Origin（* 表示不校验，仅用于自建部署） (default \"*\")\n"
            "  -redis string\n    \t共享目录的 Redis 地址（redis://[:密码@]主机:端口/库 或 unix:/路径）；"
            "多个中继节点共用时，控制端可接入任一节点上的被控端\n"
            "  -tls-cert string\n    \tTLS 证书文件（PEM，可含中间证书）；与 -tls-key 一起给出时直接提供 https/wss，"
            "收到 SIGHUP 时重新读取\n"
            "  -tls-key string\n    \tTLS 私钥文件（PEM），与 -tls-cert 配对\n"
            "  -trusted-proxy string\n    \t可信反向代理（逗号分隔的地址或网段）：只有 TCP 对端是其中之一时才采信 "
            "X-Forwarded-For (default \"127.0.0.0/8,::1\")\n"
            "  -turn string\n    \tTURN 服务器（如 turn:turn.example.com:3478）；配对时向双方下发临时凭据，P2P "
            "直连不通时经 TURN 中继\n"
            "  -turn-secret string\n    \tTURN 服务器的共享密钥（coturn 的 static-auth-secret），与 -turn 一起给出\n"
            "  -updates string\n    \t被控端发布目录：/api/agent/latest 取自其中的 latest.json，/dl/ 下提供其中的文件\n");
}

TEST(RelayFlags, RedisURL) {
  EXPECT_EQ(parseRelayFlags("relay", {}).flags->redis, "");  // off by default
  for (std::string url : {"redis://10.0.0.5:6379/2", "unix:/run/redis/redis.sock"}) {
    auto ok = parseRelayFlags("relay", {"-redis", url});
    ASSERT_TRUE(ok.flags) << ok.output;
    EXPECT_EQ(ok.flags->redis, url);
  }
  // The scheme is what gets refused, yet the URL carries a password, so the message must not quote
  // it the way other invalid values are quoted.
  auto bad = parseRelayFlags("relay", {"-redis", "http://:pw-secret@x"});
  EXPECT_FALSE(bad.flags);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.output.find("pw-secret"), std::string::npos) << bad.output;
}

TEST(RelayFlags, TlsPairOrNeither) {
  auto plain = parseRelayFlags("relay", {});
  ASSERT_TRUE(plain.flags);
  // Empty strings stand for "not given"; having both empty is accepted, while one alone is an
  // error.
  EXPECT_EQ(plain.flags->tlsCert, "");
  EXPECT_EQ(plain.flags->tlsKey, "");
  auto both = parseRelayFlags("relay", {"-tls-cert", "/etc/c.pem", "--tls-key=/etc/k.pem"});
  ASSERT_TRUE(both.flags) << both.output;
  EXPECT_EQ(both.flags->tlsCert, "/etc/c.pem");
  EXPECT_EQ(both.flags->tlsKey, "/etc/k.pem");
}

TEST(RelayFlags, TurnPairAndSecretNeverEchoed) {
  auto out = parseRelayFlags("relay", {"-turn", "turns:turn.example.com:5349", "-turn-secret", "s3cr3t"});
  ASSERT_TRUE(out.flags) << out.output;
  EXPECT_EQ(out.flags->turn, "turns:turn.example.com:5349");
  EXPECT_EQ(out.flags->turnSecret, "s3cr3t");
  // Two different failures with the secret on the command line: its partner is missing, or the
  // partner has a wrong scheme. Neither the error line nor the usage after it may contain the
  // secret.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-turn-secret", "s3cr3t"}, {"-turn", "http://x", "-turn-secret", "s3cr3t"}}) {
    auto bad = parseRelayFlags("relay", args);
    EXPECT_FALSE(bad.flags);
    EXPECT_EQ(bad.output.find("s3cr3t"), std::string::npos) << bad.output;
  }
}

}  // namespace
}  // namespace omb::relay
