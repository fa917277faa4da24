// Relay nodes sharing a directory in a real Redis server started by the test:
// pairing, forwarding, the attempt limit and kicks across two nodes, and what
// happens when either node of a pair dies.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "relay/redis_directory.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/redis_server.h"

namespace omb::test {
namespace {

using namespace std::chrono_literals;

// Leases short enough that a dead node is noticed in a second or two.
constexpr auto kLease = 1200ms;

// One relay node on 127.0.0.1 with its own connection to the directory.
class Node {
 public:
  Node(const RedisServer& redis, relay::Timing timing = {}) {
    auto dir = relay::openRedisDirectory(redis.url(), {.leaseTtl = kLease});
    EXPECT_TRUE(dir) << (dir ? "" : dir.error().message);
    if (!dir) return;
    server_ = std::make_unique<relay::SignalServer>(relay::ServerOptions{
        .policy = relay::relayPolicy(), .timing = std::move(timing), .threads = 2, .directory = *dir});
    auto err = server_->listen("127.0.0.1:0");
    EXPECT_FALSE(err) << (err ? err->message : "");
    server_->start();
  }
  std::uint16_t port() const { return server_->port(); }
  relay::SignalServer& server() { return *server_; }
  // The node dies: its connections and its Redis connections go at once,
  // nothing is cleaned up in the directory.
  void kill() { server_.reset(); }

 private:
  std::unique_ptr<relay::SignalServer> server_;
};

class CrossNodeTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->ok()) << redis_->error();
  }
  std::unique_ptr<RedisServer> redis_;
};

const std::string kCode = "abcdefgh23";

TEST_F(CrossNodeTest, ViewerOnOtherNodeIsPairedAndMessagesPassBothWays) {
  Node a(*redis_), b(*redis_);
  WsClient host, viewer;
  connectHost(host, a.port(), kCode);
  connectViewer(viewer, b.port());
  // Typed in upper case on the other node: found all the same.
  pairUp(host, viewer, "ABCDEFGH23", kCode);

  // Text: byte for byte both ways, including a type the relay does not know.
  const std::string ctrl = R"({"t":"ctrl","x":[1,2,{"y":"é"}]})";
  ASSERT_TRUE(viewer.sendText(ctrl));
  EXPECT_EQ(host.readText(), ctrl);
  const std::string offer = R"({"t":"rtc.offer","sdp":"v=0\r\n"})";
  ASSERT_TRUE(host.sendText(offer));
  EXPECT_EQ(viewer.readText(), offer);
  // A viewer's forged service message and non-JSON never reach the host.
  ASSERT_TRUE(viewer.sendText(R"({"t":"session.grant"})"));
  ASSERT_TRUE(viewer.sendText("not json"));

  // Binary: every byte value, a newline (the envelope's separator) and 1 MiB.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  bytes += "\n\n";
  std::string big(1u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  for (const auto* payload : {&bytes, &big}) {
    ASSERT_TRUE(host.sendBinary(*payload));
    auto m = viewer.read();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->text);
    EXPECT_EQ(m->data, *payload);
    ASSERT_TRUE(viewer.sendBinary(*payload));
    auto h = host.read();
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->text);
    EXPECT_EQ(h->data, *payload);
  }

  // Relay mode through the host's node; leaving ends the session there.
  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));
  EXPECT_EQ(viewer.readText(), R"({"t":"relay.on"})");
  EXPECT_EQ(host.readText(), R"({"t":"relay.on"})");
  ASSERT_TRUE(viewer.sendText(R"({"t":"leave"})"));
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  EXPECT_EQ(host.readText(), R"({"t":"relay.off"})");
  EXPECT_TRUE(viewer.waitClosed());

  // Each node counts its own hosts; the round trip to Redis is published.
  EXPECT_EQ(httpGet(a.port(), "/healthz").body, "{\"hosts\":1,\"ok\":true}\n");
  EXPECT_EQ(httpGet(b.port(), "/healthz").body, "{\"hosts\":0,\"ok\":true}\n");
  EXPECT_TRUE(eventually([&] {
    return httpGet(b.port(), "/metrics").body.find("\nrelay_redis_round_trip_seconds 0.") != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] {
    return httpGet(a.port(), "/metrics").body.find("\nrelay_pairs 0\n") != std::string::npos;
  }));
}

TEST_F(CrossNodeTest, OneViewerPerHostAcrossNodes) {
  Node a(*redis_), b(*redis_);
  auto hostClient = std::make_unique<WsClient>();
  WsClient& host = *hostClient;
  WsClient first, local, remote, unknown;
  connectHost(host, a.port(), kCode);
  connectViewer(first, b.port());
  pairUp(host, first, kCode, kCode);
  // Busy, whichever node the second viewer comes through.
  connectViewer(local, a.port());
  connectViewer(remote, b.port());
  for (auto* v : {&local, &remote}) {
    ASSERT_TRUE(v->sendText(R"({"t":"join","id":")" + kCode + R"("})"));
    EXPECT_EQ(v->readText(), joinErr("该连接码正在被其他人使用"));
  }
  // A code no node holds.
  connectViewer(unknown, b.port());
  ASSERT_TRUE(unknown.sendText(R"({"t":"join","id":"zzzzzzzz22"})"));
  EXPECT_EQ(unknown.readText(), joinErr("连接码不存在或对方已关闭程序", true));

  // Once the first leaves, the viewer on the host's own node gets in.
  ASSERT_TRUE(first.sendText(R"({"t":"leave"})"));
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  pairUp(host, local, kCode, kCode);
  // And a remote viewer hears at once of its host going away.
  ASSERT_TRUE(local.sendText(R"({"t":"leave"})"));
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  pairUp(host, remote, kCode, kCode);
  hostClient.reset();  // the host drops its connection
  EXPECT_EQ(remote.readText(), R"({"t":"host.lost"})");
  EXPECT_TRUE(remote.waitClosed());
}

// The host's node dies mid-pair while media flows: the viewer hears
// "host.lost" from its own node once the lease lapses, and the host
// registers again on the surviving node, where a viewer finds it.
TEST_F(CrossNodeTest, HostNodeDiesViewerGetsHostLostAndHostMovesOver) {
  auto a = std::make_unique<Node>(*redis_);
  Node b(*redis_);
  WsClient host, viewer;
  connectHost(host, a->port(), kCode);
  connectViewer(viewer, b.port());
  pairUp(host, viewer, kCode, kCode);
  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));
  EXPECT_EQ(viewer.readText(), R"({"t":"relay.on"})");
  EXPECT_EQ(host.readText(), R"({"t":"relay.on"})");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(viewer.sendBinary(std::string(40000, char(i))));
    ASSERT_TRUE(host.sendBinary(std::string(40000, char(i))));
  }
  auto t0 = std::chrono::steady_clock::now();
  a->kill();
  EXPECT_TRUE(host.waitClosed());
  // Whatever binary was under way arrives or not; host.lost comes, then the close.
  auto lost = nextOfType(viewer, "host.lost", 10000ms);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(viewer.waitClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4 * kLease);

  WsClient again, next;
  connectHost(again, b.port(), kCode);
  connectViewer(next, b.port());
  pairUp(again, next, kCode, kCode);
}

// The viewer's node dies: the host's node ends the session as if the viewer
// had left, and the host is free for the next viewer.
TEST_F(CrossNodeTest, ViewerNodeDiesHostSessionEnds) {
  Node a(*redis_);
  auto b = std::make_unique<Node>(*redis_);
  WsClient host, viewer;
  connectHost(host, a.port(), kCode);
  connectViewer(viewer, b->port());
  pairUp(host, viewer, kCode, kCode);
  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));
  EXPECT_EQ(host.readText(), R"({"t":"relay.on"})");
  b->kill();
  EXPECT_EQ(host.readText(5000ms), R"({"t":"session.end"})");
  EXPECT_EQ(host.readText(), R"({"t":"relay.off"})");
  WsClient next;
  connectViewer(next, a.port());
  pairUp(host, next, kCode, kCode);
}

// One window of attempts per address, counted in Redis: the attempts made
// through both nodes add up.
TEST_F(CrossNodeTest, AttemptLimitHoldsAcrossNodes) {
  relay::Timing t;
  t.attemptLimit = 4;
  Node a(*redis_, t), b(*redis_, t);
  WsClient host, va, vb;
  connectHost(host, a.port(), kCode);
  connectViewer(va, a.port());
  connectViewer(vb, b.port());
  // A malformed code is no attempt.
  ASSERT_TRUE(vb.sendText(R"({"t":"join","id":"bad"})"));
  EXPECT_EQ(vb.readText(), joinErr("连接码格式不对（10 位字母数字）"));
  for (int i = 0; i < 4; ++i) {
    auto& v = i % 2 ? vb : va;
    ASSERT_TRUE(v.sendText(R"({"t":"join","id":"zzzzzzzz22"})"));
    EXPECT_EQ(v.readText(), joinErr("连接码不存在或对方已关闭程序", true)) << i;
  }
  for (auto* v : {&va, &vb}) {
    ASSERT_TRUE(v->sendText(R"({"t":"join","id":")" + kCode + R"("})"));
    EXPECT_EQ(v->readText(), joinErr("尝试次数过多，请稍后再试"));
  }
  EXPECT_EQ(redis_->command({"GET", "relay:att:127.0.0.1"}), "6");
}

// The window is fixed from the first attempt and kept by Redis: once it has
// passed, the next attempt opens a new one, on either node.
TEST_F(CrossNodeTest, AttemptWindowExpiresInRedis) {
  relay::Timing t;
  t.attemptLimit = 2;
  t.attemptWindow = 400ms;
  Node a(*redis_, t), b(*redis_, t);
  WsClient va, vb;
  connectViewer(va, a.port());
  connectViewer(vb, b.port());
  auto join = [](WsClient& v) {
    EXPECT_TRUE(v.sendText(R"({"t":"join","id":"zzzzzzzz22"})"));
    return v.readText().value_or("");
  };
  auto notFound = joinErr("连接码不存在或对方已关闭程序", true);
  EXPECT_EQ(join(va), notFound);
  EXPECT_EQ(join(vb), notFound);
  EXPECT_EQ(join(va), joinErr("尝试次数过多，请稍后再试"));
  EXPECT_TRUE(eventually([&] { return !redis_->command({"GET", "relay:att:127.0.0.1"}); }, 5000ms));
  EXPECT_EQ(join(vb), notFound);
  EXPECT_EQ(redis_->command({"GET", "relay:att:127.0.0.1"}), "1");
}

// The same code registered on another node displaces the first host: it is
// kicked and closed, its viewer hears host.lost, and a join finds the new one.
TEST_F(CrossNodeTest, SameCodeOnAnotherNodeKicksTheFirstHost) {
  Node a(*redis_), b(*redis_);
  WsClient first, viewer;
  connectHost(first, a.port(), kCode);
  connectViewer(viewer, a.port());
  pairUp(first, viewer, kCode, kCode);

  WsClient second;
  connectHost(second, b.port(), "ABCDEFGH23", "PC-2");
  EXPECT_EQ(first.readText(), R"({"reason":"另一个实例使用了同一个连接码","t":"kicked"})");
  EXPECT_TRUE(first.waitClosed());
  EXPECT_EQ(viewer.readText(), R"({"t":"host.lost"})");
  EXPECT_TRUE(viewer.waitClosed());
  EXPECT_TRUE(eventually([&] { return a.server().hostCount() == 0; }));
  // The first host's clean-up left the new entry alone.
  std::this_thread::sleep_for(2 * kLease);
  WsClient next;
  connectViewer(next, a.port());
  pairUp(second, next, kCode, "ABCDEFGH23", "PC-2");
}

// While Redis does not answer, what a pair sends toward it is bounded like a
// peer's queue: the surplus is dropped and counted, the sender never waits,
// and what was taken arrives in order once Redis is back.
TEST_F(CrossNodeTest, QueueTowardRedisIsBoundedPerPair) {
  relay::Timing t;
  t.queueCapacity = 8;
  Node a(*redis_, t), b(*redis_, t);
  WsClient host, viewer;
  connectHost(host, a.port(), kCode);
  connectViewer(viewer, b.port());
  pairUp(host, viewer, kCode, kCode);
  redis_->freeze(true);
  struct Thaw {
    RedisServer& r;
    ~Thaw() { r.freeze(false); }
  } thaw{*redis_};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(host.sendText(R"({"t":"n","i":)" + std::to_string(i) + "}"));
  // The host's reader did not wait: all 20 were read, 12 of them dropped.
  EXPECT_TRUE(eventually([&] {
    return httpGet(a.port(), "/metrics").body.find("relay_dropped_messages_total{reason=\"queue_full\"} 12\n") !=
           std::string::npos;
  }, 5000ms));
  redis_->freeze(false);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(viewer.readText(), R"({"t":"n","i":)" + std::to_string(i) + "}");
  // Flowing again once the backlog is through.
  ASSERT_TRUE(host.sendText(R"({"t":"n","i":99})"));
  EXPECT_EQ(viewer.readText(), R"({"t":"n","i":99})");
  EXPECT_EQ(countLog("relay: \"127.0.0.1\" 发送队列已满"), 1);
}

TEST_F(CrossNodeTest, PasswordProtectedDirectory) {
  const std::string password = "s3cret-pass";
  RedisServer locked({.password = password});
  ASSERT_TRUE(locked.ok()) << locked.error();
  // Without the password, or with a wrong one, the relay does not start;
  // the error says why and never shows the password.
  auto url = locked.url();
  auto at = url.find('@');
  for (std::string bad : {"redis://" + url.substr(at + 1), "redis://:wrong@" + url.substr(at + 1)}) {
    auto dir = relay::openRedisDirectory(bad, {});
    ASSERT_FALSE(dir) << bad;
    EXPECT_TRUE(dir.error().message.starts_with("redis: 127.0.0.1:")) << dir.error().message;
    EXPECT_EQ(dir.error().message.find("wrong"), std::string::npos) << dir.error().message;
  }
  Node a(locked), b(locked);
  WsClient host, viewer;
  connectHost(host, a.port(), kCode);
  connectViewer(viewer, b.port());
  pairUp(host, viewer, kCode, kCode);
  ASSERT_TRUE(viewer.sendText(R"({"t":"ctrl","k":1})"));
  EXPECT_EQ(host.readText(), R"({"t":"ctrl","k":1})");
  EXPECT_EQ(countLog(password), 0);
}

TEST_F(CrossNodeTest, UnreachableOrMalformedDirectoryIsAnError) {
  for (std::string url : {"unix:/nonexistent/redis.sock", "redis://", "redis://h:99999", "http://x"}) {
    auto dir = relay::openRedisDirectory(url, {});
    ASSERT_FALSE(dir) << url;
    EXPECT_TRUE(dir.error().message.starts_with("redis: ")) << dir.error().message;
  }
}

}  // namespace
}  // namespace omb::test
