// The embedded signaling service end to end: a real host Agent registers
// over loopback, a viewer WebSocket joins it.
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"
#include "host/core/agent.h"
#include "host/core/embedded.h"
#include "tests/host_core/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/port_block.h"
#include "tests/support/ws_client.h"

namespace omb::host::test {
namespace {

using namespace std::chrono_literals;
using omb::test::eventually;
using omb::test::nextOfType;
using omb::test::PortBlock;
using omb::test::WsClient;

TEST(Embedded, StartsOnTheFirstFreePortAndAViewerWalksThroughAHostsSession) {
  // A range of the test's own whose first two ports are taken.
  auto block = PortBlock::reserve(PortBlock::Proto::tcp, 10);
  ASSERT_TRUE(block) << "no run of 10 free TCP ports";
  for (int p = block->first() + 2; p <= block->last(); ++p) block->release(p);
  logClearRecent();
  auto emb = startEmbeddedSignal(block->first(), block->last());
  ASSERT_EQ(emb.error, "");
  EXPECT_EQ(emb.port, block->first() + 2);
  EXPECT_TRUE(logContains("内置信令已启动：TCP " + std::to_string(emb.port) + "（控制端可不装服务器直接连）"));

  FakePlatform fp;
  Config c;
  c.deviceID = "abcdEFGH23";
  Agent agent(c, "/nonexistent/config.json", fp.session->ident, fp.plat, systemClock());
  agent.useServer("http://127.0.0.1:" + std::to_string(emb.port));
  std::thread loop([&] { agent.connectLoop(); });
  ASSERT_TRUE(eventually([&] { return embeddedHostCount(*emb.service) == 1; }));
  // The count goes up before the line is written.
  EXPECT_TRUE(eventually([] { return logContains(R"(内置信令：被控端已注册 code="abcdEFGH23")"); }));
  EXPECT_EQ(trimSpace(omb::test::httpGet(std::uint16_t(emb.port), "/healthz").body),
            R"({"embedded":true,"hosts":1,"ok":true})");

  WsClient viewer;
  ASSERT_TRUE(viewer.connect(std::uint16_t(emb.port), "/ws/viewer"));
  auto welcome = nextOfType(viewer, "relay.welcome");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(*welcome, (Json{{"embedded", true}, {"role", "viewer"}, {"t", "relay.welcome"}}));
  viewer.sendText(Json{{"t", "join"}, {"id", "ABCDefgh23"}}.dump());
  auto ok = nextOfType(viewer, "join.ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["id"], "abcdEFGH23");
  EXPECT_EQ((*ok)["name"], "my pc");
  ASSERT_TRUE(eventually([&] { return agent.status().active; }));
  // `active` is set before the grant is logged: wait for the lines.
  EXPECT_TRUE(eventually([&] { return logContains("有控制端请求连接 (\"127.0.0.1\")"); }));
  EXPECT_TRUE(eventually([&] { return logContains("会话已授权，开始推流（编码 jpeg）"); }));

  // A forged service message from the viewer never reaches the host.
  viewer.sendText(Json{{"t", "session.end"}}.dump());
  viewer.sendText(Json{{"t", "relay.req"}}.dump());
  ASSERT_TRUE(nextOfType(viewer, "relay.on"));
  ASSERT_TRUE(eventually([&] { return !agent.directOnly(); }));
  EXPECT_TRUE(agent.status().active);
  viewer.sendText(Json{{"t", "stream.pause"}}.dump());
  viewer.sendText(Json{{"t", "ping"}, {"ts", 7}}.dump());
  auto pong = nextOfType(viewer, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 7);
  EXPECT_TRUE(agent.status().paused);
  viewer.sendText(Json{{"t", "refresh"}}.dump());
  viewer.sendText(Json{{"t", "leave"}}.dump());
  ASSERT_TRUE(eventually([&] { return !agent.status().active; }));
  EXPECT_TRUE(eventually([&] { return logContains("会话结束"); }));
  EXPECT_TRUE(logContains("解除推流暂停（收到 refresh）"));
  EXPECT_TRUE(eventually([&] { return agent.directOnly(); }));  // relay.off after relay mode

  agent.shutdown();
  loop.join();
}

}  // namespace
}  // namespace omb::host::test
