// Connection loop timing, keepalive, limits; supervision; desktop session.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "tests/host_core/agent_harness.h"

namespace omb::host::test {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port. Nothing listens on it once the function returns, so a
// connection attempt is expected to be refused.
int unusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// The wait grows by 2 s per failed attempt and stays at 12 s from the sixth on. The fake clock
// records the waits, so the 68 s they add up to are not spent for real.
TEST(Connection, ReconnectDelaysGrowToTwelveSeconds) {
  FakePlatform fp;
  FakeClock clock;
  Config c;
  c.deviceID = "abcdEFGH23";
  c.server = "http://127.0.0.1:" + std::to_string(unusedPort());
  Agent agent(c, "/nonexistent/config.json", fp.session->ident, fp.plat, clock);
  // connectLoop runs on the test's own thread and keeps retrying, so the shutdown has to come from
  // inside a sleep. At the ninth, the 12 s cap has been seen four times.
  clock.onSleep = [&](std::size_t n) {
    if (n == 9) agent.shutdown();
  };
  logClearRecent();
  agent.connectLoop();
  EXPECT_EQ(clock.recorded(), (std::vector<std::int64_t>{2000, 4000, 6000, 8000, 10000, 12000, 12000, 12000, 12000}));
  EXPECT_FALSE(agent.status().online);
  bool sawFirst = false, sawLast = false;
  for (auto& l : logRecent()) {
    // The text between prefix and ending is the system's own error message, so only the two ends
    // are compared.
    if (l.find("连接断开: ") != std::string::npos && l.ends_with("，2s 后重连")) sawFirst = true;
    if (l.find("连接断开: ") != std::string::npos && l.ends_with("，12s 后重连")) sawLast = true;
  }
  EXPECT_TRUE(sawFirst);
  EXPECT_TRUE(sawLast);
}

// A TLS server that cannot be reached is an error, never a clear-text retry.
TEST(Connection, UnreachableTlsServerFailsCleanly) {
  FakePlatform fp;
  FakeClock clock;
  Config c;
  c.deviceID = "abcdEFGH23";
  c.server = "https://127.0.0.1:" + std::to_string(unusedPort());
  Agent agent(c, "/nonexistent/config.json", fp.session->ident, fp.plat, clock);
  EXPECT_NE(agent.connectOnce(), "");
}

// Ten pings 200 ms apart take at least 2 s, longer than the 1.5 s deadline, so the connection can
// only survive if pings extend it.
TEST(Connection, ReadDeadlineAndPingsKeepItAlive) {
  AgentSettings st;
  st.readTimeout = 1500ms;
  Harness h(st);
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  ASSERT_TRUE(h.srv.next("agent.sessions"));
  // Pings alone keep the connection past its read deadline (the deadline is
  // a real timer; a ping every 200 ms leaves it a wide margin) and refresh
  // lastMsgAt.
  for (int i = 0; i < 10; i++) {
    h.clock.advance(1000);
    h.srv.ping("p");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(h.srv.connections(), 1);
  // The fake clock moved 10,000 ms during the loop. Allowing 1000 ms means the very last ping may
  // still be unhandled, while a lastMsgAt that pings did not refresh would lie far outside.
  EXPECT_GE(h.status().lastMsgAt, h.clock.monoMs() - 1000);
  // Silence: the read deadline ends the connection and the host re-registers.
  logClearRecent();
  ASSERT_TRUE(h.srv.waitConnections(2, 20s));
  EXPECT_TRUE(logContains("read deadline exceeded"));
}

// The limit is inclusive: 4096 bytes pass and 4097 end the connection, after which the host
// connects and registers again.
TEST(Connection, OversizedMessageEndsTheConnection) {
  AgentSettings st;
  st.maxMessage = 4096;
  Harness h(st);
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  h.srv.sendBinary(4096);  // at the limit: fine
  // The connection count means something only after the host has worked through the message, so
  // sync comes first.
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(h.srv.connections(), 1);
  h.srv.send(std::string(4097, ' '));
  ASSERT_TRUE(h.srv.waitConnections(2));
  ASSERT_TRUE(h.srv.next("agent.auth"));
}

TEST(Connection, ServerLossStopsTheStream) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  h.srv.sendJSON(Json{{"t", "session.grant"}});
  ASSERT_TRUE(h.sync());
  // Taken while the stream is running, so the test holds this stream's own stop signal and can
  // watch it after the connection is lost.
  Signal s = h.agent->currentStop();
  ASSERT_TRUE(s);
  h.srv.sendJSON(Json{{"t", "kicked"}, {"reason", "x"}});
  // 70 shifted left by 20 is 73,400,320 bytes, against a limit of 67,108,864.
  h.srv.send(std::string(70u << 20, 'x'));  // over 64 MiB
  ASSERT_TRUE(h.srv.waitConnections(2, 60s));
  EXPECT_TRUE(s->waitFor(5s));
}

// Silence is measured on the fake clock: 40 s is still accepted, 41 s is not. While the host is
// offline, even 41 s does not trigger a restart.
TEST(Supervision, WatchdogRestartsAfterSilence) {
  AgentSettings st;
  st.restartExitDelayMs = 0;
  Harness h(st);
  h.clock.advance(41'000);
  EXPECT_FALSE(h.agent->watchdogCheck());  // offline: the reconnect loop handles it
  h.start();
  ASSERT_TRUE(h.srv.next("agent.sessions"));  // connected now; the server stays silent
  h.clock.advance(40'000);
  EXPECT_FALSE(h.agent->watchdogCheck());
  h.clock.advance(1'000);
  logClearRecent();
  EXPECT_TRUE(h.agent->watchdogCheck());
  EXPECT_TRUE(logContains("重启助手进程：读循环卡死 41s（/opt/omb/host）"));
  EXPECT_TRUE(logContains("stack-dump"));
  // 41 s plus 24 s is 65 s, logged as 1m5s: the silence is still counted from the last message,
  // not from the first restart. The fake system only records restarts and exits, which is why a
  // second round is possible.
  h.clock.advance(24'000);
  EXPECT_TRUE(h.agent->watchdogCheck());
  EXPECT_TRUE(logContains("读循环卡死 1m5s"));
  EXPECT_EQ(h.fp.system->restarts, (std::vector<std::string>{"/opt/omb/host", "/opt/omb/host"}));
  EXPECT_EQ(h.fp.system->exits, (std::vector<int>{1, 1}));
  EXPECT_EQ(h.agent->heartbeatLine(), "心跳：任务数=7 堆内存=12.3MiB 在线=true 会话=false");
}

// An exception leaving a task is logged with the task's name and leads to a restart and exit code
// 1; a task that ends normally leaves no trace in the log.
TEST(Supervision, FailedTaskRestartsTheProcess) {
  FakePlatform fp;
  FakeClock clock;
  Config c;
  AgentSettings st;
  st.restartExitDelayMs = 0;
  {
    // The inner block destroys the agent before the recorded vectors are read; while it lives, the
    // test polls only exitCount().
    Agent agent(c, "/nonexistent/config.json", fp.session->ident, fp.plat, clock, st);
    logClearRecent();
    agent.safeRun("fine", [] {});
    agent.safeRun("boom", [] { throw std::runtime_error("kaputt"); });
    EXPECT_TRUE(eventually([&] { return fp.system->exitCount() > 0; }));
  }
  EXPECT_EQ(fp.system->exits, std::vector<int>{1});
  EXPECT_EQ(fp.system->restarts, std::vector<std::string>{"/opt/omb/host"});
  EXPECT_TRUE(logContains("任务 boom 崩溃：kaputt"));
  EXPECT_TRUE(logContains("重启助手进程：任务 boom 异常退出（/opt/omb/host）"));
  EXPECT_FALSE(logContains("任务 fine"));
}

// The restart command must carry -hidden along, or a host started without a window would come back
// with one.
TEST(Supervision, AHiddenHostRestartsHidden) {
  FakePlatform fp;
  FakeClock clock;
  Config c;
  AgentSettings st;
  st.restartExitDelayMs = 0;
  st.startedHidden = true;
  {
    Agent agent(c, "/nonexistent/config.json", fp.session->ident, fp.plat, clock, st);
    agent.safeRun("boom", [] { throw std::runtime_error("kaputt"); });
    EXPECT_TRUE(eventually([&] { return fp.system->exitCount() > 0; }));
  }
  EXPECT_EQ(fp.system->restarts, std::vector<std::string>{"/opt/omb/host -hidden"});
}

TEST(DesktopSession, DisconnectPausesThenResumes) {
  Harness h;
  // Gives each fake sleep 5 ms of real time, so a wait that polls through the clock does not spin.
  h.clock.onSleep = [](std::size_t) { std::this_thread::sleep_for(5ms); };
  h.start();
  ASSERT_TRUE(h.srv.next("agent.sessions"));
  h.fp.session->setActive(false);
  auto stop = makeSignal();
  // -1 means the wait has not returned yet; waitSessionActive returns 1 when streaming may go on.
  std::atomic<int> result{-1};
  std::thread t([&] { result = h.agent->waitSessionActive(stop); });
  auto paused = h.srv.next("session.paused");
  ASSERT_TRUE(paused);
  // An ordinary pause has no degraded key at all, and it is announced once rather than on each
  // poll.
  EXPECT_EQ(paused->count("degraded"), 0u);
  EXPECT_TRUE(h.srv.quiet("session.paused", 300ms));
  EXPECT_EQ(result, -1);
  // Cleared by hand so that the full-frame request checked below can only come from the resume.
  h.agent->videoFlags().forceFull = false;
  h.fp.session->setActive(true);
  ASSERT_TRUE(h.srv.next("session.resumed"));
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(h.status().fullFrameWanted);
  EXPECT_TRUE(logContains("会话 3 恢复活动，继续推流"));

  // Degraded mode: capture goes on; switching the setting tells the viewer again.
  h.fp.session->setActive(false);
  h.clock.advance(1000);
  std::thread t2([&] { result = h.agent->waitSessionActive(stop); });
  ASSERT_TRUE(h.srv.next("session.paused"));
  // Changed while the wait is in progress: the viewer gets a second pause notice, now marked
  // degraded, and the wait returns 1 although the session is still inactive.
  h.agent->setKeepDiscon(true);
  auto deg = h.srv.next("session.paused");
  ASSERT_TRUE(deg);
  EXPECT_EQ((*deg)["degraded"], true);
  t2.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(h.status().degraded);
  // Unreadable state counts as active; "1" forces it.
  h.fp.session->setActive(std::nullopt);
  h.clock.advance(1000);
  EXPECT_TRUE(h.agent->sessionActive());
  h.fp.session->setActive(false);
  ::setenv("ZEPHRANE_FORCE_ACTIVE", "true", 1);
  // Only the exact value "1" forces the active state; "true" is ignored.
  EXPECT_FALSE(h.agent->sessionActive());
  ::setenv("ZEPHRANE_FORCE_ACTIVE", "1", 1);
  EXPECT_TRUE(h.agent->sessionActive());
  ::unsetenv("ZEPHRANE_FORCE_ACTIVE");
}

// The argument is the number of blocked captures. At 29 the platform is not even asked whether the
// desktop is locked; at 30 it is, and the viewer is told.
TEST(DesktopSession, CaptureBlockedState) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.srv.next("agent.sessions"));
  h.fp.session->locked = true;
  EXPECT_FALSE(h.agent->noteCaptureBlocked(29));
  EXPECT_EQ(h.fp.session->lockedQueries, 0);
  EXPECT_TRUE(h.agent->noteCaptureBlocked(30));
  EXPECT_EQ(h.fp.session->lockedQueries, 1);
  // A link-path notice: it goes to the peer link.
  ASSERT_TRUE(h.link.waitFor("{\"msg\":\"这个桌面锁屏了"));
  // These ten calls cover 1000 ms of fake time and reuse the earlier answer. After another 2000 ms
  // the platform is asked a second time.
  for (int i = 0; i < 10; i++) {
    h.clock.advance(100);
    EXPECT_TRUE(h.agent->noteCaptureBlocked(31 + i));
  }
  EXPECT_EQ(h.fp.session->lockedQueries, 1);
  h.clock.advance(2000);
  EXPECT_TRUE(h.agent->noteCaptureBlocked(60));
  EXPECT_EQ(h.fp.session->lockedQueries, 2);
  {
    // The recorded texts are read under the link's mutex, and the block releases it before the
    // agent is called again.
    std::lock_guard lk(h.link.mu);
    EXPECT_EQ(std::count_if(h.link.texts.begin(), h.link.texts.end(),
                            [](auto& t) { return t.find("session.locked") != std::string::npos; }),
              1);  // still locked: said once
  }
  // Leaving the blocked state sends one resume notice to the server. The second call finds nothing
  // to clear and must stay silent.
  h.agent->clearCaptureBlocked();
  ASSERT_TRUE(h.srv.next("session.resumed"));
  EXPECT_TRUE(logContains("已退出安全桌面（桌面解锁），恢复推流"));
  h.agent->clearCaptureBlocked();
  EXPECT_TRUE(h.srv.quiet("session.resumed", 300ms));
}

}  // namespace
}  // namespace omb::host::test
