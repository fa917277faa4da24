#pragma once
// A signaling server on 127.0.0.1 with an ephemeral port, a clock the test
// moves, and helpers that register hosts, connect viewers and pair them.
//
// With OMB_TEST_RELAY_EXE set (tests/support/relay_program.h) the server is
// that relay program instead, e.g. the Windows build under Wine. Only what
// travels over its socket can be checked then: the origin is handed on as
// -origin, and tests that read the log, move the clock, reach into the
// server or give it other settings are left out of such runs (see
// tests/relay/CMakeLists.txt).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "relay/server.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_program.h"
#include "tests/support/ws_client.h"

namespace omb::test {

class TestRelay {
 public:
  // `clock` paces drop lines and memory trims and dates TURN credentials
  // when `turn` is enabled (null: the system clock); `advance` moves it
  // forward for the server.
  explicit TestRelay(relay::Policy policy = relay::relayPolicy(), relay::Timing timing = {},
                     std::string origin = "*", omb::Clock* clock = nullptr, relay::TurnSettings turn = {})
      : clock_(clock ? *clock : systemClock()) {
    if (auto cmd = RelayCommand::fromEnvironment()) {
      EXPECT_TRUE(!clock && turn.url.empty()) << "a relay program keeps its own clock and takes no TURN settings here";
      program_ = std::make_unique<RelayProgram>(*cmd, std::vector<std::string>{"-origin", origin});
      EXPECT_TRUE(program_->ok()) << program_->error();
      return;
    }
    server_ = std::make_unique<relay::SignalServer>(relay::ServerOptions{
        .policy = std::move(policy), .timing = std::move(timing), .origin = std::move(origin), .threads = 2,
                                  .clock = &clock_, .turn = std::move(turn)});
    auto err = server_->listen("127.0.0.1:0");
    EXPECT_FALSE(err) << (err ? err->message : "");
    server_->start();
  }
  std::uint16_t port() const { return program_ ? program_->port() : server_->port(); }
  relay::SignalServer& server() {
    if (!server_) inProcessOnly("server()");
    return *server_;
  }
  // Moves the server's clock forward.
  void advance(std::chrono::milliseconds d) {
    if (!server_) inProcessOnly("advance()");
    clock_.skew += d.count();
  }

 private:
  // The given clock, ahead by what the test has advanced.
  struct SkewedClock final : Clock {
    explicit SkewedClock(Clock& b) : base(b) {}
    Clock& base;
    std::atomic<std::int64_t> skew{0};
    std::int64_t nowMs() override { return base.nowMs() + skew.load(); }
    std::int64_t monoMs() override { return base.monoMs() + skew.load(); }
    bool sleepFor(std::int64_t ms, const StopSignal* stop) override { return base.sleepFor(ms, stop); }
  };
  [[noreturn]] static void inProcessOnly(const char* what) {
    std::fprintf(stderr, "TestRelay::%s needs the relay in the test's process\n", what);
    std::abort();
  }
  SkewedClock clock_;
  std::unique_ptr<relay::SignalServer> server_;
  std::unique_ptr<RelayProgram> program_;
};

inline std::string agentTarget(const std::string& code, const std::string& name = "PC-1",
                               const std::string& v = "1.2.3") {
  return "/ws/agent?id=" + code + "&v=" + v + "&name=" + name + "&sid=1";
}

// Registers a host and checks its welcome.
inline void connectHost(WsClient& c, std::uint16_t port, const std::string& code, const std::string& name = "PC-1",
                        const std::string& v = "1.2.3") {
  ASSERT_TRUE(c.connect(port, agentTarget(code, name, v)));
  EXPECT_EQ(c.readText(), R"({"code":")" + code + R"(","t":"relay.welcome"})");
}

inline void connectViewer(WsClient& c, std::uint16_t port, const std::map<std::string, std::string>& headers = {},
                          const std::string& welcome = R"({"role":"viewer","t":"relay.welcome"})") {
  ASSERT_TRUE(c.connect(port, "/ws/viewer", headers));
  EXPECT_EQ(c.readText(), welcome);
}

inline const char* kGrant =
    R"({"direct_only":true,"perm":{"max_fps":60,"max_kbps":0,"max_quality":100,"max_scale":100,"tier":"owner"},"t":"session.grant"})";

// Joins `code` and checks join.ok, session.start and session.grant.
inline void pairUp(WsClient& host, WsClient& viewer, const std::string& code, const std::string& hostCode,
                   const std::string& name = "PC-1", const std::string& v = "1.2.3",
                   const std::string& viewerIP = "127.0.0.1") {
  ASSERT_TRUE(viewer.sendText(R"({"t":"join","id":")" + code + R"("})"));
  EXPECT_EQ(viewer.readText(),
            R"({"id":")" + hostCode + R"(","name":")" + name + R"(","t":"join.ok","version":")" + v + R"("})");
  EXPECT_EQ(host.readText(), R"({"binary":true,"t":"session.start","viewer_ip":")" + viewerIP + R"("})");
  EXPECT_EQ(host.readText(), kGrant);
}

inline std::string joinErr(const std::string& msg, bool notFound = false) {
  return R"({"msg":")" + msg + (notFound ? R"(","notfound":true,"t":"join.err"})" : R"(","t":"join.err"})");
}

inline int countLog(std::string_view needle) {
  int n = 0;
  for (auto& l : logRecent())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

// Messages the full-queue lines report dropped for `addr`: "丢弃一条消息" is
// one, "丢弃 N 条消息" is N.
inline std::int64_t droppedInLog(const std::string& addr) {
  const std::string head = "relay: \"" + addr + "\" 发送队列已满，丢弃";
  std::int64_t n = 0;
  for (auto& l : logRecent()) {
    auto at = l.find(head);
    if (at == std::string::npos) continue;
    auto rest = l.substr(at + head.size());
    n += rest.starts_with("一条消息") ? 1 : std::stoll(rest);
  }
  return n;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { logInit({.prefix = "relay", .toStderr = false, .ringLines = 20000}); }
};

}  // namespace omb::test
