// The relay as a program of its own build for another system (the Windows
// relay under Wine): what that build leaves out is refused with the reason,
// its port is its own, and its platform pieces give the same answers as
// the ones of this build.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/message.h"
#include "relay/platform/hmac_sha1.h"
#include "relay/turn_creds.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/temp_dir.h"

namespace omb::test {
namespace {

RelayCommand command() {
  auto cmd = RelayCommand::fromEnvironment();
  EXPECT_TRUE(cmd) << "OMB_TEST_RELAY_EXE names no relay program";
  return cmd.value_or(RelayCommand{});
}

constexpr int kRunLimitMs = 60000;

TEST(RelayProgram, WhatThisBuildLacksIsRefusedWithTheReason) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"-addr", "127.0.0.1:0", "-tls-cert", dir / "cert.pem", "-tls-key", dir / "key.pem"},
       1,
       "TLS: 此版本不支持 TLS"},
      {{"-addr", "127.0.0.1:0", "-redis", "redis://127.0.0.1:6379"}, 1, "relay: 此版本不支持 Redis"},
      {{"keygen", "-out", dir / "publisher.pem"}, 1, "此版本不支持发布签名"},
      // Flags are checked as on every build.
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    auto run = runToEnd(command().argv(c.args), kRunLimitMs);
    EXPECT_EQ(run.code, c.code) << c.args[0] << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "publisher.pem"));
}

TEST(RelayProgram, ASecondRelayCannotTakeThePortOfTheFirst) {
  RelayProgram first(command());
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto second = runToEnd(command().argv({"-addr", addr}), kRunLimitMs);
  EXPECT_EQ(second.code, 1) << second.output;
  EXPECT_NE(second.output.find("listen tcp " + addr + ": bind: "), std::string::npos) << second.output;
  // The first one serves on.
  EXPECT_EQ(httpGet(first.port(), "/healthz").status, 200);
}

// The Windows crypto API computes the credential; this build's own HMAC
// checks it.
TEST(RelayProgram, TurnCredentialIsTheHmacOfTheUserName) {
  RelayProgram r(command(), {"-turn", "turn:127.0.0.1:3478", "-turn-secret", "north-wind"});
  ASSERT_TRUE(r.ok()) << r.error();
  WsClient host, viewer;
  connectHost(host, r.port(), "abcdefghjk");
  connectViewer(viewer, r.port());
  ASSERT_TRUE(viewer.sendText(R"({"t":"join","id":"abcdefghjk"})"));
  auto text = viewer.readText();
  ASSERT_TRUE(text);
  auto ok = parseObject(*text);
  ASSERT_TRUE(ok) << *text;
  ASSERT_EQ((*ok)["t"], "join.ok");
  const Json& turn = (*ok)["turn"];
  ASSERT_TRUE(turn.is_object()) << ok->dump();
  EXPECT_EQ(turn["url"], "turn:127.0.0.1:3478");
  std::string user = turn["username"];
  ASSERT_TRUE(user.ends_with(":abcdefghjk")) << user;
  // A day from now, give or take the test's own run.
  auto expiry = std::stoll(user.substr(0, user.find(':')));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(double(expiry), double(now + 24 * 3600), 300.0);
  auto mac = relay::hmacSha1("north-wind", user);
  EXPECT_EQ(turn["credential"], relay::base64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
}

}  // namespace
}  // namespace omb::test
