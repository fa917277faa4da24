// The same service with the host's embedded policy: only the listed
// differences change.
#include <thread>

#include "tests/relay/relay_fixture.h"

namespace omb::test {
namespace {

const std::string kCode = "abcdefghjk";
// Passed to each connectViewer call in these tests, because the relay policy's welcome has no
// "embedded" key.
const std::string kWelcome = R"({"embedded":true,"role":"viewer","t":"relay.welcome"})";

TEST_F(RelayTest, EmbeddedPolicyKeepsLogsAndTextsOfItsOwnAndSetsNoAttemptLimit) {
  TestRelay r(relay::embeddedPolicy());
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  EXPECT_TRUE(logContains(R"(内置信令：被控端已注册 code="abcdefghjk")"));
  EXPECT_FALSE(logContains("relay: 被控端上线"));

  auto h = httpGet(r.port(), "/healthz");
  EXPECT_EQ(h.body, "{\"embedded\":true,\"hosts\":1,\"ok\":true}\n");
  EXPECT_EQ(h.headers["content-type"], "application/json");
  EXPECT_EQ(httpGet(r.port(), "/ws/agent?id=abc").body, "bad id\n");

  // X-Forwarded-For is never read, even from loopback.
  connectViewer(viewer, r.port(), {{"X-Forwarded-For", "203.0.113.7"}}, kWelcome);
  pairUp(host, viewer, kCode, kCode, "PC-1", "1.2.3", "127.0.0.1");
  EXPECT_TRUE(eventually([] { return logContains(R"(内置信令：控制端 "127.0.0.1" 接入 code="abcdefghjk")"); }));

  // Forged service messages are dropped here too.
  ASSERT_TRUE(viewer.sendText(R"({"t":"session.grant","perm":{}})"));
  ASSERT_TRUE(viewer.sendText(R"({"t":"kicked"})"));
  ASSERT_TRUE(viewer.sendText(R"({"t":"ctrl"})"));
  // Texts are handled in order, so reading "ctrl" first proves that both forged texts sent before
  // it were dropped, without waiting for silence.
  EXPECT_EQ(host.readText(), R"({"t":"ctrl"})");

  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));
  EXPECT_EQ(host.readText(), R"({"t":"relay.on"})");
  EXPECT_EQ(viewer.readText(), R"({"t":"relay.on"})");
  EXPECT_TRUE(eventually([] { return logContains(R"(内置信令：会话 "abcdefghjk" 转为经本机中转（P2P 未连通）)"); }));
  ASSERT_TRUE(viewer.sendText(R"({"t":"leave"})"));
  // Relay mode was switched on above, so leaving yields two texts for the host: the end of the
  // session, then the end of relaying.
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  EXPECT_EQ(host.readText(), R"({"t":"relay.off"})");
  EXPECT_TRUE(eventually([] { return logContains(R"(内置信令：控制端断开 code="abcdefghjk")"); }));

  // No attempt limit.
  WsClient many;
  connectViewer(many, r.port(), {}, kWelcome);
  // Each failed join must get the same "not found" answer on one connection; a limit would change
  // the text partway. The pairing after the loop shows that a valid code still works.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(many.sendText(R"({"t":"join","id":"zzzzzzzzzz"})"));
    EXPECT_EQ(many.readText(), joinErr("连接码不存在或对方已关闭程序", true)) << i;
  }
  pairUp(host, many, kCode, kCode);

  // Second registration: the embedded reason text; no line when a host leaves.
  WsClient second;
  connectHost(second, r.port(), kCode);
  EXPECT_EQ(host.readText(), R"({"reason":"同一连接码在别处重新注册","t":"kicked"})");
  EXPECT_TRUE(host.waitClosed());
  EXPECT_EQ(many.readText(), R"({"t":"host.lost"})");
  EXPECT_TRUE(many.waitClosed());
  // A line that must not appear cannot be polled for, so late clean-up gets a moment to log before
  // the scan.
  std::this_thread::sleep_for(100ms);
  for (auto& l : logRecent()) {
    EXPECT_EQ(l.find("下线"), std::string::npos) << l;
    EXPECT_EQ(l.find("relay: "), std::string::npos) << l;
  }
}

TEST_F(RelayTest, EmbeddedFullQueueDropsMessagesWithoutALogLine) {
  relay::Timing t;
  t.queueCapacity = 4;
  TestRelay r(relay::embeddedPolicy(), t);
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port(), {}, kWelcome);
  pairUp(host, viewer, kCode, kCode);
  std::string big(1u << 20, 'b');
  // The viewer reads nothing yet, so the 1 MiB texts block its writer and the short ones overflow
  // the four-message queue.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(host.sendText(big));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(host.sendText("s"));
  int got = 0;
  while (viewer.read(2000ms)) ++got;
  // 44 is everything sent: 24 big texts plus 20 short ones.
  EXPECT_LT(got, 44);  // some were dropped …
  // The read loop would also stop on a closed connection; this shows that it ended on two seconds
  // of silence.
  EXPECT_FALSE(viewer.closed());
  EXPECT_FALSE(logContains("发送队列已满"));  // … without a line
}

TEST_F(RelayTest, ListenFirstFreePortSkipsTakenPortsAndNamesTheRangeWhenAllAre) {
  relay::SignalServer a({.policy = relay::embeddedPolicy(), .threads = 1});
  ASSERT_FALSE(a.listen("127.0.0.1:0"));
  std::uint16_t taken = a.port();
  relay::SignalServer b({.policy = relay::embeddedPolicy(), .threads = 1});
  // First and last port are the same, so the only candidate is the one held by a, and the message
  // names it twice.
  auto err = b.listenFirstFree("127.0.0.1", taken, taken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "TCP " + std::to_string(taken) + "~" + std::to_string(taken) + " 全部被占用");
  // The failed attempt leaves b usable. The range again begins at the taken port, so success
  // requires moving past it.
  err = b.listenFirstFree("127.0.0.1", taken, std::uint16_t(taken + 20));
  ASSERT_FALSE(err) << err->message;
  EXPECT_GT(b.port(), taken);
  b.start();
  EXPECT_EQ(httpGet(b.port(), "/healthz").body, "{\"embedded\":true,\"hosts\":0,\"ok\":true}\n");
}

}  // namespace
}  // namespace omb::test
