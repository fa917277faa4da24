// Outbound routing: which carrier each message takes, the media budget and
// the drop counters.
#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/host_core/agent_harness.h"

namespace omb::host::test {
namespace {

using namespace std::chrono_literals;

TEST(Routing, SignalingTypes) {
  struct Case {
    const char* type;
    bool signaling;
  };
  for (auto [t, want] : std::initializer_list<Case>{
           {"video.mode", true}, {"agent.screen", true}, {"p2p.ice", true}, {"auth.ok", true},
           {"stat", true}, {"input.ack", true}, {"session.paused", true}, {"bw.end", true},
           {"refresh", true}, {"session.redirect.result", true}, {"pong", false}, {"fs.list", false},
           {"file.saved", false}, {"session.locked", false}, {"", false}, {"stats", false}, {"video", false}})
    EXPECT_EQ(isSignaling(t), want) << t;
}

TEST(Routing, InflightBudget) {
  struct Case {
    std::int64_t peak, rate, target, avgAU, keyKB;
    std::uint64_t want;
  };
  Harness h({}, false);
  Agent& a = *h.agent;
  for (auto c : std::initializer_list<Case>{
           {0, 0, 3000, 0, 0, 75000},        // 200 ms at the bitrate target
           {0, 0, 0, 0, 0, 75000},           // nothing known: 3000 kbit/s
           {100, 5000, 3000, 0, 0, 16384},   // the peak wins, floored
           {100000, 0, 0, 0, 0, 524288},     // capped
           {0, 0, 3000, 0, 1000, 1048576},   // one and a half key frames, capped at 1 MiB
           {100, 0, 0, 10000, 0, 65536},     // three units, at least 64 KiB
           {0, 8000, 0, 200000, 0, 600000},  // three large units
       }) {
    a.videoFlags().ratePeak = c.peak;
    a.videoFlags().rateKbps = c.rate;
    h.mods->picture.target = c.target;
    h.mods->picture.meanUnit = c.avgAU;
    h.mods->picture.keyKiB = c.keyKB;
    EXPECT_EQ(a.inflightBudgetNow(), c.want) << c.peak << " " << c.rate << " " << c.target;
  }
}

TEST(Routing, MediaOverTheLinkAndDrops) {
  Harness h;
  auto& verdict = h.mods->links.verdict;
  auto& budgetSeen = h.mods->links.budgetSeen;
  verdict = int(LinkSend::sent);
  Agent& a = *h.agent;
  Bytes msg(1000, 7);
  EXPECT_TRUE(a.sendVideoKey(msg, true));
  EXPECT_EQ(budgetSeen, 75000u);
  EXPECT_EQ(a.status().bytesSent, 1000);
  EXPECT_EQ(a.status().bytesOffered, 1000);

  // Over budget on a ready link: dropped, counted, time noted, not retried.
  verdict = int(LinkSend::refused);
  h.clock.now = 1'700'000'123'000;
  EXPECT_FALSE(a.sendVideoKey(msg, false));
  EXPECT_EQ(a.videoFlags().dropped, 1);
  EXPECT_EQ(a.status().dropAt, 1'700'000'123'000);
  EXPECT_EQ(a.status().bytesOffered, 2000);
  EXPECT_EQ(a.status().bytesSent, 1000);

  // No link, direct-only: dropped without touching the link's drop time.
  verdict = int(LinkSend::noLink);
  h.clock.now = 1'700'000'999'000;
  EXPECT_FALSE(a.sendVideoKey(msg, false));
  EXPECT_EQ(a.videoFlags().dropped, 2);
  EXPECT_EQ(a.status().dropAt, 1'700'000'123'000);
}

// A new generation is started on the thread that writes to the server, and
// waits for the old loop; an old loop waiting on its own relayed picture
// gives that wait up, so the switch does not sit out the 700 ms limit.
TEST(Routing, ANewGenerationDoesNotWaitOutTheOldLoopsRelayedPicture) {
  Harness h;
  std::atomic<int> loops{0};
  h.mods->picture.onStream = [&](video::StreamHost& host) {
    if (loops.fetch_add(1) > 0) return FakePicture::idle(host);
    Bytes msg(65536, 5);
    while (host.running()) host.sendVideoKey(msg, false);
  };
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  h.srv.sendJSON(Json{{"t", "session.start"}, {"viewer_ip", "10.1.2.3"}});
  h.srv.sendJSON(Json{{"t", "session.grant"}});
  h.srv.sendJSON(Json{{"t", "relay.on"}});
  ASSERT_TRUE(h.sync());
  ASSERT_TRUE(eventually([&] { return h.srv.binaryCount() > 20; }));  // streaming through the relay
  logClearRecent();
  h.srv.sendJSON(Json{{"t", "video.cap"}, {"codec", "jpeg"}});
  ASSERT_TRUE(h.sync());
  EXPECT_TRUE(eventually([&] { return loops.load() == 2; }));
  EXPECT_FALSE(logContains("上一轮推流循环 700ms 内未退出"));
}

TEST(Routing, RelayModeCarriesMediaAndRepliesOverTheWebSocket) {
  Harness h({}, false);
  auto& sendNotes = h.mods->picture.sends;
  h.start();
  ASSERT_TRUE(h.srv.next("agent.sessions"));
  Agent& a = *h.agent;
  Bytes msg(70000, 3);
  EXPECT_FALSE(a.sendVideoKey(msg, true));  // direct-only

  // Direct-only still lets signaling and file errors through, not replies.
  a.sendJSON(Json{{"t", "pong"}, {"ts", 1}});
  a.sendJSON(Json{{"t", "p2p.ice"}, {"lane", "0"}});
  EXPECT_TRUE(a.sendFileJSON(Json{{"t", "file.error"}, {"msg", "x"}}, false));
  EXPECT_FALSE(a.sendFileJSON(Json{{"t", "file.error"}, {"msg", "y"}}, true));
  ASSERT_TRUE(h.srv.next("p2p.ice"));
  auto fe = h.srv.next("file.error");
  ASSERT_TRUE(fe);
  EXPECT_EQ((*fe)["msg"], "x");
  EXPECT_TRUE(h.srv.quiet("pong", 300ms));

  h.srv.sendJSON(Json{{"t", "relay.on"}});
  ASSERT_TRUE(eventually([&] { return !a.directOnly(); }));
  EXPECT_TRUE(a.sendVideoKey(msg, true));
  EXPECT_EQ(a.status().bytesSent, 70000);
  EXPECT_EQ(sendNotes, 1);
  ASSERT_TRUE(eventually([&] { return !h.srv.binaries().empty(); }));
  auto bins = h.srv.binaries();
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_EQ(bins[0].size(), 70000u);
  a.sendJSON(Json{{"t", "pong"}, {"ts", 2}});
  EXPECT_TRUE(h.srv.next("pong"));
}

TEST(Routing, BinaryFromTheViewerIsAFileChunkOrNothing) {
  Harness h({}, false);
  auto& chunks = h.mods->files.chunks;
  Agent& a = *h.agent;
  for (Bytes b : {Bytes{}, Bytes{2}, Bytes{2, 0}, Bytes{1, 0, 2, 'x'}, Bytes{0xFE, 0, 0, 1}, Bytes{2, 0, 2, '{', '}'}})
    a.onBinary(b);
  a.onP2PMessage(false, Bytes{2, 0, 0, 9});
  a.onP2PMessage(false, Bytes{});
  EXPECT_EQ(chunks, (std::vector<std::size_t>{5, 4}));
}

}  // namespace
}  // namespace omb::host::test
