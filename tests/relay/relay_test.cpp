// The relay end to end: real WebSocket clients against the server on loopback.
#include <random>

#include <boost/asio.hpp>
#include <thread>

#include "relay/net_addr.h"
#include "tests/relay/relay_fixture.h"

namespace omb::test {
namespace {

const std::string kCode = "abcdefghjk";

TEST_F(RelayTest, HttpAnswersWithoutUpgrade) {
  TestRelay r;
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/ws/agent?id=abc", 400, "bad id\n"},
           {"/ws/agent", 400, "bad id\n"},
           {"/ws/agent?id=abcdefghj0", 400, "bad id\n"},
           {"/nope", 404, "404 page not found\n"},
           {"/ws/agent/", 404, "404 page not found\n"},
           {"/healthz", 200, "{\"hosts\":0,\"ok\":true}\n"},
       }) {
    auto rep = httpGet(r.port(), c.target);
    EXPECT_EQ(rep.status, c.status) << c.target;
    EXPECT_EQ(rep.body, c.body) << c.target;
  }
  // A WebSocket client asking with a bad id is refused before any upgrade.
  WsClient ws;
  HttpReply rep;
  EXPECT_FALSE(ws.connect(r.port(), "/ws/agent?id=abc", {}, &rep));
  EXPECT_EQ(rep.status, 400);
  // A plain GET on a WebSocket path is refused by the upgrade.
  EXPECT_EQ(httpGet(r.port(), "/ws/viewer").status, 400);
  EXPECT_EQ(httpGet(r.port(), "/healthz").headers["content-type"], "application/json");
}

TEST_F(RelayTest, WelcomePairingAndGrant) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  EXPECT_TRUE(logContains(R"(relay: 被控端上线 code="abcdefghjk" name="PC-1" v="1.2.3" from="127.0.0.1")"));
  connectViewer(viewer, r.port());
  // Lookup ignores letter case; the reply carries the code as registered.
  pairUp(host, viewer, "  ABCDEFGHJK ", kCode);
  EXPECT_TRUE(eventually([] { return logContains(R"(relay: 控制端 "127.0.0.1" 接入 code="abcdefghjk"（被控端 "PC-1"）)"); }));

  // Already paired.
  ASSERT_TRUE(viewer.sendText(R"({"t":"join","id":"abcdefghjk"})"));
  EXPECT_EQ(viewer.readText(), joinErr("已经连接中"));

  // Registration without name or version.
  WsClient bare, v2;
  ASSERT_TRUE(bare.connect(r.port(), "/ws/agent?id=XYZ2345678"));
  EXPECT_EQ(bare.readText(), R"({"code":"XYZ2345678","t":"relay.welcome"})");
  connectViewer(v2, r.port());
  pairUp(bare, v2, "xyz2345678", "XYZ2345678", "", "");
}

TEST_F(RelayTest, JoinErrorsAndAttemptLimit) {
  TestRelay r;
  WsClient host, a, b;
  connectHost(host, r.port(), kCode);
  connectViewer(a, r.port());
  connectViewer(b, r.port());

  // Malformed codes are answered but not counted.
  for (const char* bad : {R"({"t":"join","id":"abc"})", R"({"t":"join","id":"abcdefghjkm"})",
                          R"({"t":"join","id":"abcdefghj1"})", R"({"t":"join","id":5})", R"({"t":"join"})",
                          R"({"t":"join","id":"abcdefghjé"})"}) {
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(a.sendText(bad));
      EXPECT_EQ(a.readText(), joinErr("连接码格式不对（10 位字母数字）")) << bad;
    }
  }
  // Unknown code.
  ASSERT_TRUE(a.sendText(R"({"t":"join","id":"zzzzzzzzzz"})"));
  EXPECT_EQ(a.readText(), joinErr("连接码不存在或对方已关闭程序", true));
  // a pairs (attempt 2), b finds the host busy (attempt 3).
  pairUp(host, a, kCode, kCode);
  ASSERT_TRUE(b.sendText(R"({"t":"join","id":"abcdefghjk"})"));
  EXPECT_EQ(b.readText(), joinErr("该连接码正在被其他人使用"));
  // After a leaves, b may join (attempt 4).
  ASSERT_TRUE(a.sendText(R"({"t":"leave"})"));
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  EXPECT_TRUE(a.waitClosed());
  pairUp(host, b, kCode, kCode);
  ASSERT_TRUE(b.sendText(R"({"t":"leave"})"));
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");

  // Attempts 5..30 pass, the 31st is refused even for a free host.
  WsClient c;
  connectViewer(c, r.port());
  for (int i = 5; i <= 30; ++i) {
    ASSERT_TRUE(c.sendText(R"({"t":"join","id":"zzzzzzzzzz"})"));
    EXPECT_EQ(c.readText(), joinErr("连接码不存在或对方已关闭程序", true)) << i;
  }
  ASSERT_TRUE(c.sendText(R"({"t":"join","id":"abcdefghjk"})"));
  EXPECT_EQ(c.readText(), joinErr("尝试次数过多，请稍后再试"));
  // The window is fixed: still refused just before it ends, open again after.
  r.advance(59s);
  ASSERT_TRUE(c.sendText(R"({"t":"join","id":"abcdefghjk"})"));
  EXPECT_EQ(c.readText(), joinErr("尝试次数过多，请稍后再试"));
  r.advance(2s);
  pairUp(host, c, kCode, kCode);
}

TEST_F(RelayTest, ForwardsTextByteForByteAndBinaryBothWays) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  // Nothing paired yet: discarded.
  ASSERT_TRUE(viewer.sendText(R"({"t":"ctrl"})"));
  ASSERT_TRUE(viewer.sendBinary("early"));
  ASSERT_TRUE(host.sendText("unpaired"));
  pairUp(host, viewer, kCode, kCode);

  const std::string odd = "{ \"t\" : \"ctrl\",\"z\":1, \"a\":[1.50,\"é\\u00e9\"] ,\"t2\":null}";
  ASSERT_TRUE(viewer.sendText("not json"));
  ASSERT_TRUE(viewer.sendText("[1,2]"));
  ASSERT_TRUE(viewer.sendText("\"join\""));
  ASSERT_TRUE(viewer.sendText("{\"t\":\"ctrl\""));  // truncated
  ASSERT_TRUE(viewer.sendText(odd));
  ASSERT_TRUE(viewer.sendText(R"({"x":1})"));            // no "t"
  ASSERT_TRUE(viewer.sendText(R"({"t":7,"id":"x"})"));   // "t" not a string
  EXPECT_EQ(host.readText(), odd);
  EXPECT_EQ(host.readText(), R"({"x":1})");
  EXPECT_EQ(host.readText(), R"({"t":7,"id":"x"})");

  // Host texts are not parsed at all.
  ASSERT_TRUE(host.sendText("plain text, not JSON"));
  EXPECT_EQ(viewer.readText(), "plain text, not JSON");

  std::string blob(56000, '\0');
  std::mt19937 rng(7);
  for (auto& ch : blob) ch = char(rng());
  ASSERT_TRUE(viewer.sendBinary(blob));
  auto m = host.read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, blob);
  std::reverse(blob.begin(), blob.end());
  ASSERT_TRUE(host.sendBinary(blob));
  m = viewer.read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, blob);
}

TEST_F(RelayTest, RelayModeAndSessionEnd) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));  // not paired: ignored
  pairUp(host, viewer, kCode, kCode);
  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));
  EXPECT_EQ(host.readText(), R"({"t":"relay.on"})");
  EXPECT_EQ(viewer.readText(), R"({"t":"relay.on"})");
  EXPECT_TRUE(eventually([] { return logContains(R"(relay: 会话 "abcdefghjk" 转为中转模式（P2P 未连通）)"); }));
  ASSERT_TRUE(viewer.sendText(R"({"t":"leave"})"));
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  EXPECT_EQ(host.readText(), R"({"t":"relay.off"})");
  EXPECT_TRUE(viewer.waitClosed());
  EXPECT_TRUE(eventually([] { return logContains(R"(relay: 控制端断开，已通知被控端 code="abcdefghjk")"); }));

  // Without relay mode: only session.end, also when the viewer just drops.
  WsClient v2;
  connectViewer(v2, r.port());
  pairUp(host, v2, kCode, kCode);
  v2.abort();
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  ASSERT_TRUE(host.sendText("marker"));
  EXPECT_FALSE(host.read(300ms));
  EXPECT_FALSE(host.closed());
}

TEST_F(RelayTest, SecondRegistrationKicksTheFirst) {
  TestRelay r;
  WsClient oldHost, viewer, newHost;
  connectHost(oldHost, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(oldHost, viewer, kCode, kCode);
  connectHost(newHost, r.port(), "ABCDEFGHJK");  // same code in other letter case
  EXPECT_EQ(oldHost.readText(), R"({"reason":"另一个实例使用了同一个连接码","t":"kicked"})");
  EXPECT_TRUE(oldHost.waitClosed());
  EXPECT_EQ(viewer.readText(), R"({"t":"host.lost"})");
  EXPECT_TRUE(viewer.waitClosed());
  EXPECT_TRUE(eventually([] { return logContains(R"(relay: 被控端下线 code="abcdefghjk")"); }));
  // The old host's clean-up left the new registration alone.
  EXPECT_EQ(r.server().hostCount(), 1u);
  WsClient v2;
  connectViewer(v2, r.port());
  pairUp(newHost, v2, kCode, "ABCDEFGHJK");
}

TEST_F(RelayTest, HostDropTellsViewer) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  host.abort();
  EXPECT_EQ(viewer.readText(), R"({"t":"host.lost"})");
  EXPECT_TRUE(viewer.waitClosed());
  EXPECT_TRUE(eventually([&] { return r.server().hostCount() == 0; }));
}

TEST_F(RelayTest, MessageSizeLimit) {
  TestRelay r;
  const std::size_t kMax = 8u << 20;
  {
    WsClient host, viewer;
    connectHost(host, r.port(), kCode);
    connectViewer(viewer, r.port());
    pairUp(host, viewer, kCode, kCode);
    std::string exact(kMax, 'x');
    ASSERT_TRUE(host.sendBinary(exact));
    auto m = viewer.read(20000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.size(), kMax);
    // One byte more ends the sender; its clean-up tells the viewer.
    host.sendBinary(std::string(kMax + 1, 'x'));
    EXPECT_TRUE(host.waitClosed(20000ms));
    EXPECT_EQ(viewer.readText(20000ms), R"({"t":"host.lost"})");
    EXPECT_TRUE(eventually([&] { return r.server().hostCount() == 0; }));
  }
  {
    WsClient host, viewer;
    connectHost(host, r.port(), kCode);
    connectViewer(viewer, r.port());
    pairUp(host, viewer, kCode, kCode);
    viewer.sendText(std::string(kMax + 1, 'y'));
    EXPECT_TRUE(viewer.waitClosed(20000ms));
    EXPECT_EQ(host.readText(20000ms), R"({"t":"session.end"})");
  }
}

TEST_F(RelayTest, StalledReceiverDropsTextsAndStaysConnected) {
  // Room for every byte here, so the count of 256 is what fills.
  relay::Timing t;
  t.queueBytes = 64u << 20;
  TestRelay r(relay::relayPolicy(), t);
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  // The viewer reads nothing: big texts fill the socket buffers and block the
  // writer, then the queue fills.
  const int kBig = 24, kSmall = 300;
  std::string big(1u << 20, 'b');
  for (int i = 0; i < kBig; ++i) ASSERT_TRUE(host.sendText(big));
  for (int i = 0; i < kSmall; ++i) ASSERT_TRUE(host.sendText("s" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return droppedInLog("127.0.0.1") > 0; }));
  // Let the reader catch up: what was not dropped arrives, in order.
  int got = 0, lastSmall = -1;
  bool ordered = true;
  while (auto m = viewer.read(3000ms)) {
    ++got;
    if (m->data[0] == 's') {
      int n = std::stoi(m->data.substr(1));
      ordered = ordered && n > lastSmall;
      lastSmall = n;
    }
  }
  EXPECT_FALSE(viewer.closed());
  EXPECT_TRUE(ordered);
  EXPECT_GE(got, 256);
  // Still connected both ways.
  ASSERT_TRUE(host.sendText("after"));
  EXPECT_EQ(viewer.readText(), "after");
  // Lines come at most once a second; the viewer's close reports the rest.
  viewer.abort();
  EXPECT_TRUE(eventually([&] { return got + droppedInLog("127.0.0.1") == kBig + kSmall; }));
  EXPECT_EQ(got + droppedInLog("127.0.0.1"), kBig + kSmall);
}

TEST_F(RelayTest, Healthz) {
  TestRelay r;
  WsClient a, b;
  connectHost(a, r.port(), "abcdefghjk");
  connectHost(b, r.port(), "2345678923");
  auto rep = httpGet(r.port(), "/healthz");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "{\"hosts\":2,\"ok\":true}\n");
  EXPECT_EQ(rep.headers["content-type"], "application/json");
}

TEST_F(RelayTest, OriginCheck) {
  TestRelay r(relay::relayPolicy(), {}, "https://panel.example");
  WsClient bad, none, good;
  HttpReply rep;
  EXPECT_FALSE(bad.connect(r.port(), "/ws/viewer", {{"Origin", "https://evil.example"}}, &rep));
  EXPECT_EQ(rep.status, 403);
  EXPECT_TRUE(none.connect(r.port(), "/ws/viewer"));
  EXPECT_TRUE(good.connect(r.port(), "/ws/viewer", {{"Origin", "https://panel.example"}}));
  EXPECT_FALSE(bad.connect(r.port(), agentTarget(kCode), {{"Origin", "null"}}, &rep));
  EXPECT_EQ(rep.status, 403);
}

TEST_F(RelayTest, ReadDeadlineAndPings) {
  relay::Timing t;
  t.readTimeout = 1500ms;
  t.pingInterval = 200ms;
  TestRelay r(relay::relayPolicy(), t);
  WsClient quiet, dead;
  connectHost(quiet, r.port(), "abcdefghjk");
  connectHost(dead, r.port(), "2345678923");
  // `quiet` sends nothing but its reads answer the pings; `dead` never reads.
  auto end = std::chrono::steady_clock::now() + 4000ms;
  while (std::chrono::steady_clock::now() < end) EXPECT_FALSE(quiet.read(100ms));
  EXPECT_FALSE(quiet.closed());
  EXPECT_TRUE(eventually([&] { return r.server().hostCount() == 1; }, 10000ms));
  auto h = httpGet(r.port(), "/healthz");
  EXPECT_EQ(h.body, "{\"hosts\":1,\"ok\":true}\n");
}

TEST_F(RelayTest, ForgedServiceMessagesAreDropped) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  for (const char* t : {"session.start", "session.grant", "session.end", "relay.on", "relay.off", "relay.welcome",
                        "kicked", "agent.code.sync", "agent.update", "join.ok", "join.err", "host.lost"}) {
    ASSERT_TRUE(viewer.sendText(std::string(R"({"t":")") + t + R"(","perm":{"tier":"owner"}})"));
    const std::string ok = std::string(R"({"t":"ctrl","after":")") + t + "\"}";
    ASSERT_TRUE(viewer.sendText(ok));
    EXPECT_EQ(host.readText(), ok) << t;
  }
  // Escaped forms are the same type.
  ASSERT_TRUE(viewer.sendText(R"({"t":"session.gr\u0061nt"})"));
  ASSERT_TRUE(viewer.sendText(R"({"t":"p2p.offer","sdp":"v=0"})"));
  EXPECT_EQ(host.readText(), R"({"t":"p2p.offer","sdp":"v=0"})");
}

TEST_F(RelayTest, ForwardedForOnlyFromTrustedProxies) {
  {
    // Default: loopback is a trusted proxy.
    TestRelay r;
    WsClient host;
    connectHost(host, r.port(), kCode);
    WsClient v;
    connectViewer(v, r.port(), {{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1"}});
    pairUp(host, v, kCode, kCode, "PC-1", "1.2.3", "203.0.113.7");
    // Each forwarded address has its own attempt count.
    for (int i = 0; i < 35; ++i) {
      WsClient x;
      connectViewer(x, r.port(), {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}});
      ASSERT_TRUE(x.sendText(R"({"t":"join","id":"zzzzzzzzzz"})"));
      EXPECT_EQ(x.readText(), joinErr("连接码不存在或对方已关闭程序", true));
    }
  }
  {
    // Trusting only another address: the header is ignored.
    TestRelay r(relay::relayPolicy(*relay::parseAddrBlocks("10.1.2.3")));
    WsClient host;
    connectHost(host, r.port(), kCode);
    WsClient v;
    connectViewer(v, r.port(), {{"X-Forwarded-For", "203.0.113.7"}});
    pairUp(host, v, kCode, kCode, "PC-1", "1.2.3", "127.0.0.1");
    int refused = 0;
    for (int i = 0; i < 31; ++i) {
      WsClient x;
      connectViewer(x, r.port(), {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}});
      ASSERT_TRUE(x.sendText(R"({"t":"join","id":"zzzzzzzzzz"})"));
      if (x.readText() == joinErr("尝试次数过多，请稍后再试")) ++refused;
    }
    EXPECT_EQ(refused, 2);  // attempts 31 and 32 from 127.0.0.1 (the pairing was the 1st)
  }
}

TEST_F(RelayTest, BadInputLeavesOtherPairsAlone) {
  TestRelay r;
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);

  // Garbage and vanishing clients at every step.
  EXPECT_EQ(httpGet(r.port(), "/healthz", {}, "POST").status, 200);
  for (int i = 0; i < 5; ++i) {
    WsClient x;
    x.connect(r.port(), "/ws/viewer");
    x.sendText(R"({"t":"join","id":"abcdefghjk"})");
    x.abort();  // gone before reading the answer
  }
  {
    WsClient x;
    connectViewer(x, r.port());
    for (const char* s : {"", "{", "}", "null", "[]", "{\"t\":null}", "{\"t\":{\"t\":\"join\"}}", "{\"t\":\"join\",\"id\":[]}",
                          "{\"t\":\"leave\"", "\xef\xbb\xbf{}"})
      x.sendText(s);
    x.sendBinary("\x01\x00\x00");
    WsClient y;
    connectHost(y, r.port(), "ZZZZZZZZZZ");
    y.sendBinary(std::string(100, '\xfe'));
    y.sendText("{");
  }
  // Raw bytes that are not HTTP, and a connection that sends half a request.
  {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), r.port()});
    net::write(s, net::buffer(std::string("\x16\x03\x01garbage\r\n\r\n")));
    net::ip::tcp::socket s2(ioc);
    s2.connect({net::ip::make_address("127.0.0.1"), r.port()});
    net::write(s2, net::buffer(std::string("GET /ws/viewer HTTP/1.1\r\nHost: x\r\n")));
  }
  ASSERT_TRUE(viewer.sendText(R"({"t":"ctrl","n":1})"));
  EXPECT_EQ(host.readText(), R"({"t":"ctrl","n":1})");
  ASSERT_TRUE(host.sendBinary("media"));
  auto m = viewer.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "media");
}

}  // namespace
}  // namespace omb::test
