// "/metrics" against a running relay: the gauges follow real connections and
// pairings, the byte counters count what was forwarded and nothing else, and
// drop counters agree with the drop lines.
#include <map>
#include <sstream>

#include "tests/relay/relay_fixture.h"
#include "tests/support/fake_clock.h"

namespace omb::test {
namespace {

const std::string kCode = "abcdefghjk";

// Sample name (with labels) → value; HELP/TYPE lines must precede each family.
std::map<std::string, double> scrape(std::uint16_t port) {
  auto rep = httpGet(port, "/metrics");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> out;
  std::istringstream in(rep.body);
  std::string line, typed;
  while (std::getline(in, line)) {
    if (line.starts_with("# TYPE ")) {
      typed = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.starts_with("#")) continue;
    auto sp = line.rfind(' ');
    std::string name = line.substr(0, sp);
    EXPECT_EQ(name.substr(0, name.find('{')), typed) << line;
    out[name] = std::stod(line.substr(sp + 1));
  }
  return out;
}

const std::string kH2V = R"(relay_relayed_bytes_total{direction="host_to_viewer"})";
const std::string kV2H = R"(relay_relayed_bytes_total{direction="viewer_to_host"})";
const std::string kFull = R"(relay_dropped_messages_total{reason="queue_full"})";
const std::string kBig = R"(relay_dropped_messages_total{reason="oversized"})";

TEST_F(RelayTest, MetricsCountConnectionsPairsAndForwardedBytes) {
  TestRelay r;
  auto m = scrape(r.port());
  for (const auto& k : {"relay_hosts", "relay_viewers", "relay_pairs"}) EXPECT_EQ(m[k], 0) << k;
  EXPECT_EQ(m[kH2V], 0);
  EXPECT_EQ(m[kFull], 0);

  WsClient host, other, viewer, idle;
  connectHost(host, r.port(), kCode);
  connectHost(other, r.port(), "2345678923");
  connectViewer(viewer, r.port());
  connectViewer(idle, r.port());
  // An unpaired viewer's text is discarded, not relayed.
  ASSERT_TRUE(idle.sendText(R"({"t":"ctrl","x":1})"));
  pairUp(host, viewer, kCode, kCode);
  // Service messages (join, relay.req) are not relayed bytes; these are.
  const std::string ctrl = R"({"t":"ctrl","fps":30})";
  const std::string frame(70000, '\x01');
  ASSERT_TRUE(viewer.sendText(ctrl));
  EXPECT_EQ(host.readText(), ctrl);
  ASSERT_TRUE(viewer.sendBinary("ab"));
  EXPECT_EQ(host.read()->data, "ab");
  ASSERT_TRUE(host.sendBinary(frame));
  EXPECT_EQ(viewer.read()->data.size(), frame.size());
  ASSERT_TRUE(viewer.sendText(R"({"t":"relay.req"})"));
  EXPECT_EQ(host.readText(), R"({"t":"relay.on"})");

  m = scrape(r.port());
  EXPECT_EQ(m["relay_hosts"], 2);
  EXPECT_EQ(m["relay_viewers"], 2);
  EXPECT_EQ(m["relay_pairs"], 1);
  EXPECT_EQ(m[kV2H], ctrl.size() + 2);
  EXPECT_EQ(m[kH2V], frame.size());
  EXPECT_EQ(m[kBig], 0);
}

TEST_F(RelayTest, PairGaugeFallsOnceHoweverThePairingEnds) {
  enum class End { viewerLeaves, hostDrops, bothDrop };
  for (End end : {End::viewerLeaves, End::hostDrops, End::bothDrop}) {
    SCOPED_TRACE(int(end));
    TestRelay r;
    WsClient host, viewer;
    connectHost(host, r.port(), kCode);
    connectViewer(viewer, r.port());
    pairUp(host, viewer, kCode, kCode);
    EXPECT_EQ(scrape(r.port())["relay_pairs"], 1);
    if (end == End::viewerLeaves) {
      ASSERT_TRUE(viewer.sendText(R"({"t":"leave"})"));
      EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
    } else if (end == End::hostDrops) {
      host.abort();
      EXPECT_EQ(viewer.readText(20000ms), R"({"t":"host.lost"})");
    } else {
      host.abort();
      viewer.abort();
    }
    // Both clean-ups have run once the viewer gauge is back to zero.
    EXPECT_TRUE(eventually([&] {
      auto m = scrape(r.port());
      return m["relay_viewers"] == 0 && (end == End::viewerLeaves || m["relay_hosts"] == 0);
    }));
    EXPECT_EQ(scrape(r.port())["relay_pairs"], 0);
    // The host is free again (when it is still there): a new pairing counts one.
    if (end == End::viewerLeaves) {
      WsClient again;
      connectViewer(again, r.port());
      pairUp(host, again, kCode, kCode);
      EXPECT_EQ(scrape(r.port())["relay_pairs"], 1);
    }
  }
}

TEST_F(RelayTest, DropCountersAgreeWithTheDropLines) {
  FakeClock clock;
  relay::Timing t;
  t.queueCapacity = 4;
  TestRelay r(relay::relayPolicy(), t, "*", &clock);
  WsClient host, viewer;
  connectHost(host, r.port(), kCode);
  connectViewer(viewer, r.port());
  pairUp(host, viewer, kCode, kCode);
  // An oversized ping from the viewer, refused unparsed.
  ASSERT_TRUE(viewer.sendText(R"({"t":"ping","pad":")" + std::string(kMaxControlText, 'p') + "\"}"));
  // The viewer reads nothing: big texts block its writer, small ones overflow.
  std::string big(1u << 20, 'b');
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(host.sendText(big));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(host.sendText("s"));
  ASSERT_TRUE(eventually([&] { return droppedInLog("127.0.0.1") > 0; }));
  viewer.abort();
  // Counted as they happen; the close reports the drops no line has yet.
  EXPECT_TRUE(eventually([&] { return scrape(r.port())[kFull] == droppedInLog("127.0.0.1"); }));
  EXPECT_TRUE(eventually([&] { return countLog("消息过大") == 1; }));
  auto m = scrape(r.port());
  EXPECT_EQ(m[kFull], droppedInLog("127.0.0.1"));
  EXPECT_GT(m[kFull], 0);
  EXPECT_EQ(m[kBig], 1);
}

TEST_F(RelayTest, EmbeddedServiceHasNoMetricsEndpoint) {
  TestRelay r(relay::embeddedPolicy());
  EXPECT_EQ(httpGet(r.port(), "/metrics").status, 404);
}

}  // namespace
}  // namespace omb::test
