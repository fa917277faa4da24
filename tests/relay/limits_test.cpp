// Hostile input against the running service: oversized control texts, slow
// readers, floods of drops, forged log lines, and the order of mixed texts
// and binary messages.
#include <algorithm>
#include <thread>

#include "tests/relay/relay_fixture.h"
#include "tests/support/fake_clock.h"

namespace omb::test {
namespace {

const std::string kCode = "abcdefghjk";

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A text of `type` past the control limit, its bulk nested arrays within the
// depth limit (each level costs a full parse a node).
std::string padded(const std::string& type, const std::string& fields) {
  std::string pad;
  while (pad.size() <= kMaxControlText) pad += (pad.empty() ? "" : ",") + nested(kMaxJsonDepth - 2);
  return R"({"t":")" + type + R"(",)" + fields + R"("pad":[)" + pad + "]}";
}

TEST_F(RelayTest, OversizedControlTextsAreDroppedUnparsedWithOneLineAndServiceGoesOn) {
  struct Case {
    relay::Policy policy;
    std::string welcome;
    std::string line;  // the first line for the viewer's oversized joins
  };
  const Case cases[] = {
      {relay::relayPolicy(), R"({"role":"viewer","t":"relay.welcome"})",
       R"(relay: "127.0.0.1" 的 "join" 消息过大，丢弃 1 条)"},
      {relay::embeddedPolicy(), R"({"embedded":true,"role":"viewer","t":"relay.welcome"})",
       R"(内置信令：控制端 "127.0.0.1" 的 "join" 消息过大，丢弃 1 条)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logClearRecent();
    FakeClock clock;
    TestRelay r(c.policy, {}, "*", &clock);
    WsClient host, viewer;
    connectHost(host, r.port(), kCode);
    connectViewer(viewer, r.port(), {}, c.welcome);
    // A join carrying a valid code, refused for its size alone.
    const std::string bigJoin = padded("join", R"("id":"abcdefghjk",)");
    ASSERT_GT(bigJoin.size(), kMaxControlText);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(viewer.sendText(bigJoin));
    // Texts are handled in order: had a big join paired, this one would be
    // answered "已经连接中" first.
    pairUp(host, viewer, kCode, kCode);
    // Oversized control texts are not forwarded either; other types are.
    ASSERT_TRUE(viewer.sendText(padded("ping", R"("ts":1,)")));
    const std::string bigCtrl = padded("ctrl", "");
    ASSERT_TRUE(viewer.sendText(bigCtrl));
    EXPECT_EQ(host.readText(), bigCtrl);
    // One line for the flood, the rest reported when the viewer goes.
    EXPECT_EQ(countLog("消息过大"), 1);
    EXPECT_TRUE(logContains(c.line));
    viewer.abort();
    EXPECT_TRUE(eventually([&] { return countLog("消息过大") == 2; }));
    EXPECT_TRUE(logContains(R"("127.0.0.1" 的 "ping" 消息过大，丢弃 3 条)"));
  }
}

TEST_F(RelayTest, SlowReaderKeepsItsQueueWithinTheByteCap) {
  relay::Timing t;
  t.queueBytes = 2u << 20;
  TestRelay r(relay::relayPolicy(), t);
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  // The viewer reads nothing while the host sends far more than the socket
  // buffers and the cap hold together; 80 messages are well within the count.
  const int kSent = 80;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(host.sendText(std::to_string(i) + std::string(512u << 10, 'x')));
  ASSERT_TRUE(eventually([&] { return droppedInLog("127.0.0.1") > 0; }));
  EXPECT_LE(r.server().peakQueuedBytes(), t.queueBytes);
  EXPECT_GE(r.server().peakQueuedBytes(), t.queueBytes / 2);  // the cap, not luck, stopped it
  // What was kept arrives whole and in order; nothing is lost unreported.
  int got = 0, last = -1;
  while (auto m = viewer.read(3000ms)) {
    ++got;
    int n = std::stoi(m->data);
    EXPECT_GT(n, last);
    EXPECT_EQ(m->data.size(), std::to_string(n).size() + (512u << 10));
    last = n;
  }
  EXPECT_FALSE(viewer.closed());
  viewer.abort();
  EXPECT_TRUE(eventually([&] { return got + droppedInLog("127.0.0.1") == kSent; }));
  EXPECT_EQ(got + droppedInLog("127.0.0.1"), kSent);
}

TEST_F(RelayTest, BinariesForASlowReaderWaitAndAreNeverDropped) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  // The viewer reads nothing at first; the host sends far more than the
  // socket buffers hold. A few binaries may wait in the viewer's queue, then
  // the host's reads wait for the writes, back to the host's socket.
  const int kSent = 48;
  const std::size_t kSize = 512u << 10;
  std::thread sender([&] {
    for (int i = 0; i < kSent; ++i) host.sendBinary(std::to_string(i) + std::string(kSize, '\0'));
  });
  ASSERT_TRUE(eventually([&] { return r.server().peakQueuedBytes() >= (1u << 20); }));
  int got = 0;
  for (; got < kSent; ++got) {
    auto m = viewer.read(10000ms);
    if (!m) break;
    EXPECT_FALSE(m->text);
    ASSERT_EQ(m->data.size(), std::to_string(got).size() + kSize);
    ASSERT_EQ(m->data.substr(0, std::to_string(got).size() + 1), std::to_string(got) + std::string(1, '\0'));
  }
  sender.join();
  EXPECT_EQ(got, kSent);
  // At most a megabyte queued ahead, and the one message whose sender waits.
  EXPECT_LE(r.server().peakQueuedBytes(), (1u << 20) + kSize + 16);
  EXPECT_EQ(droppedInLog("127.0.0.1"), 0);
}

TEST_F(RelayTest, FullQueueLinesComeAtMostOnceASecondWithTheCount) {
  FakeClock clock;
  relay::Timing t;
  t.queueCapacity = 4;
  TestRelay r(relay::relayPolicy(), t, "*", &clock);
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  const std::string full = "发送队列已满";
  // Big texts block the writer on the unread socket; the small ones overflow.
  std::string big(1u << 20, 'b');
  const int kBig = 24, kSmall = 100;
  for (int i = 0; i < kBig; ++i) ASSERT_TRUE(host.sendText(big));
  for (int i = 0; i < kSmall; ++i) ASSERT_TRUE(host.sendText("s"));
  ASSERT_TRUE(eventually([&] { return countLog(full) == 1; }));
  EXPECT_TRUE(logContains(R"(relay: "127.0.0.1" 发送队列已满，丢弃一条消息)"));
  // The clock stands still: however many more drop, no second line until a
  // second has passed; the next drop then reports them all.
  clock.advance(1000);
  ASSERT_TRUE(host.sendText("late"));
  ASSERT_TRUE(eventually([&] { return countLog(full) == 2; }));
  EXPECT_GT(droppedInLog("127.0.0.1"), 2);
  int got = 0;
  while (viewer.read(3000ms)) ++got;
  viewer.abort();
  EXPECT_TRUE(eventually([&] { return got + droppedInLog("127.0.0.1") == kBig + kSmall + 1; }));
  EXPECT_EQ(got + droppedInLog("127.0.0.1"), kBig + kSmall + 1);
  EXPECT_LE(countLog(full), 3);
}

TEST_F(RelayTest, NetworkValuesInLogLinesCannotStartALine) {
  struct Case {
    std::string name, v;  // as in the query (percent-encoded)
    std::string shown;    // what the registration line shows
  };
  const Case cases[] = {
      {"PC%0Arelay:+%E8%A2%AB%E6%8E%A7%E7%AB%AF%E4%B8%8B%E7%BA%BF+code%3Dx", "1",
       R"(name="PC\nrelay: 被控端下线 code=x" v="1")"},
      {"PC", "1%0D%0A2", R"(name="PC" v="1\r\n2")"},
      {"%1B%5B31m%22q%22", "1", R"(name="\x1b[31m\"q\"" v="1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    logClearRecent();
    TestRelay r;
    WsClient host, viewer;
    ASSERT_TRUE(host.connect(r.port(), "/ws/agent?id=" + kCode + "&name=" + c.name + "&v=" + c.v));
    EXPECT_TRUE(nextOfType(host, "relay.welcome"));
    connectViewer(viewer, r.port());
    ASSERT_TRUE(viewer.sendText(R"({"t":"join","id":"abcdefghjk"})"));
    EXPECT_TRUE(nextOfType(viewer, "join.ok"));
    EXPECT_TRUE(eventually([] { return countLog("接入") == 1; }));
    EXPECT_EQ(countLog(c.shown), 1);
    for (const auto& l : logRecent()) EXPECT_EQ(l.find_first_of("\r\n\x1b"), std::string::npos) << l;
  }
}

// Relay mode carries media as binary messages and control as texts; a text
// followed at once by a binary one (and many alternating) keep their order.
TEST_F(RelayTest, TextAndBinaryOfOnePeerArriveInTheOrderSent) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));
  EXPECT_EQ(host.readText(), R"({"t":"relay.on"})");
  EXPECT_EQ(viewer.readText(), R"({"t":"relay.on"})");

  const int kPairs = 300;
  struct Side {
    WsClient& from;
    WsClient& to;
    const char* name;
  };
  for (const Side& s : {Side{host, viewer, "host to viewer"}, Side{viewer, host, "viewer to host"}}) {
    SCOPED_TRACE(s.name);
    std::thread sender([&] {
      for (int i = 0; i < kPairs; ++i) {
        s.from.sendText(R"({"t":"ctrl","n":)" + std::to_string(i) + "}");
        // Sizes vary so that some binary writes are quick and some are not.
        s.from.sendBinary(std::to_string(i) + std::string(std::size_t(i % 7) * 9000, '\0'));
      }
    });
    int inOrder = 0;
    for (int i = 0; i < 2 * kPairs; ++i) {
      auto m = s.to.read(10000ms);
      if (!m) break;
      bool wantText = i % 2 == 0;
      std::string want = wantText ? R"({"t":"ctrl","n":)" + std::to_string(i / 2) + "}" : std::to_string(i / 2);
      bool ok = m->text == wantText && (wantText ? m->data == want : m->data.starts_with(want + std::string(1, '\0')) ||
                                                                          m->data == want);
      if (!ok) {
        ADD_FAILURE() << "message " << i << " out of order: " << (m->text ? m->data : "binary");
        break;
      }
      ++inOrder;
    }
    sender.join();
    EXPECT_EQ(inOrder, 2 * kPairs);
  }
}

}  // namespace
}  // namespace omb::test
