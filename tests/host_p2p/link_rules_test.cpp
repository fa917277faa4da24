// The link's and the lanes' rules without a WebRTC stack: links that never
// got an offer, a fake clock and fake timers.
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/p2p/lanes.h"
#include "tests/host_p2p/fake_env.h"

namespace omb::host {
namespace {

struct Rules : ::testing::Test {
  test::FakeEnv fake;
  std::shared_ptr<p2pLanes> lanes;
  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
    lanes = fake.lanes();
  }
  void TearDown() override {
    lanes->onSessionEnd();
    fake.joinTasks();
  }
};

TEST_F(Rules, CongestionEpisodeStartsAfter1500msAndExpiresAfter3s) {
  auto link = lanes->newLink("0");
  link->noteCongestion(true);
  EXPECT_FALSE(link->IsCongested());
  fake.advance(1499);
  link->noteCongestion(true);
  EXPECT_FALSE(link->IsCongested());
  fake.advance(1);
  link->noteCongestion(true);
  EXPECT_TRUE(link->IsCongested());
  fake.advance(1500);  // 3000 since the start: not yet expired
  EXPECT_TRUE(link->IsCongested());
  fake.advance(1);
  EXPECT_FALSE(link->IsCongested());
  EXPECT_EQ(link->congSince.load(), 0);
  // A calm send ends an episode at once.
  link->noteCongestion(true);
  fake.advance(2000);
  link->noteCongestion(true);
  EXPECT_TRUE(link->IsCongested());
  link->noteCongestion(false);
  EXPECT_FALSE(link->IsCongested());
}

TEST_F(Rules, SendsWithoutAReadyLinkFailQuietly) {
  auto link = lanes->newLink("0");
  Bytes m(100, 4);
  EXPECT_FALSE(link->sendBinaryKey(m, true));
  EXPECT_FALSE(link->sendText("{}"));
  EXPECT_FALSE(link->sendProbe(m));
  EXPECT_EQ(link->Buffered(), 0u);
  link->ready = true;  // ready but no channel (closed underneath)
  EXPECT_FALSE(link->sendBinaryKey(m, false));
  EXPECT_FALSE(link->sendText("{}"));
  EXPECT_EQ(link->Buffered(), 0u);
  EXPECT_TRUE(fake.sentOf("p2p.fallback").empty());
}

TEST_F(Rules, FailAnnouncesOnlyForTheActiveReadyLinkOnce) {
  auto other = lanes->laneFor("1");
  other->ready = true;
  other->fail("send_failed");  // not active: quiet
  EXPECT_FALSE(other->ready.load());
  EXPECT_TRUE(fake.sentOf("p2p.fallback").empty());

  lanes->onSessionGrant();
  auto link = lanes->active();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->laneID, "0");
  link->fail("ice_failed");  // active but never ready: quiet
  EXPECT_TRUE(fake.sentOf("p2p.fallback").empty());
  link->ready = true;
  link->fail("send_text_failed");
  link->fail("send_text_failed");
  auto fb = fake.sentOf("p2p.fallback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0], Json({{"t", "p2p.fallback"}, {"reason", "send_text_failed"}, {"id", "0"}}));
  EXPECT_TRUE(logContains("P2P: 通道 0 send_text_failed，媒体回退 WS 中转"));
}

TEST_F(Rules, DisconnectionHealsWithinThreeSeconds) {
  lanes->onSessionGrant();
  auto link = lanes->active();
  link->ready = true;
  link->onConnState(rtc::PeerState::Disconnected);
  fake.advance(2000);
  link->onConnState(rtc::PeerState::Connected);
  fake.advance(5000);
  EXPECT_TRUE(fake.sentOf("p2p.fallback").empty());
  EXPECT_TRUE(link->ready.load());

  // Staying disconnected: one fallback, even with a second drop in between.
  link->onConnState(rtc::PeerState::Disconnected);
  fake.advance(1000);
  link->onConnState(rtc::PeerState::Disconnected);
  fake.advance(2999);
  EXPECT_TRUE(fake.sentOf("p2p.fallback").empty());
  fake.advance(1);
  fake.advance(10000);
  auto fb = fake.sentOf("p2p.fallback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["reason"], "ice_disconnected_3s");
  link->onConnState(rtc::PeerState::Failed);  // already fallen back
  link->onConnState(rtc::PeerState::Closed);
  EXPECT_EQ(fake.sentOf("p2p.fallback").size(), 1u);
}

TEST_F(Rules, FailedAndClosedStatesFallBackWithTheirNames) {
  lanes->onSessionGrant();
  auto link = lanes->active();
  link->ready = true;
  link->onConnState(rtc::PeerState::Failed);
  link->ready = true;
  link->onConnState(rtc::PeerState::Closed);
  link->onConnState(rtc::PeerState::Connecting);  // nothing
  auto fb = fake.sentOf("p2p.fallback");
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0]["reason"], "ice_failed");
  EXPECT_EQ(fb[1]["reason"], "ice_closed");
}

TEST_F(Rules, LaneTableFollowsGrantsPromotionsAndEnds) {
  EXPECT_EQ(lanes->laneFor(""), lanes->laneFor("0"));
  lanes->onSessionGrant();
  auto zero = lanes->active();
  EXPECT_EQ(lanes->laneFor("0"), zero);  // the grant's lane answers offers for "0"
  lanes->promoteLane(zero);               // opens on the active lane: nothing changes
  EXPECT_EQ(lanes->active(), zero);
  EXPECT_EQ(lanes->lanes->size(), 1u);

  // Lane 0 not ready: lane 1 opening wins, every other lane is closed.
  auto one = lanes->laneFor("1");
  auto two = lanes->laneFor("2");
  lanes->promoteLane(one);
  EXPECT_EQ(lanes->active(), one);
  EXPECT_TRUE(zero->done.closed());
  EXPECT_TRUE(two->done.closed());
  EXPECT_FALSE(one->done.closed());
  EXPECT_EQ(lanes->lanes->size(), 1u);
  EXPECT_TRUE(logContains("P2P: 通道 1 先连通，释放其余 2 条并行通道"));

  // Lane 1 ready: a later lane opening is discarded and closed.
  one->ready = true;
  auto three = lanes->laneFor("3");
  lanes->promoteLane(three);
  EXPECT_EQ(lanes->active(), one);
  EXPECT_TRUE(three->done.closed());
  EXPECT_EQ(lanes->lanes->count("3"), 0u);
  EXPECT_TRUE(logContains("P2P: 通道 3 也连通了，但已有通道在承载媒体，丢弃这一条"));

  // A closed lane opening late is not brought back.
  lanes->promoteLane(two);
  EXPECT_EQ(lanes->active(), one);

  lanes->onSessionEnd();
  EXPECT_FALSE(lanes->active());
  EXPECT_TRUE(one->done.closed());
  EXPECT_TRUE(lanes->lanes->empty());
  one->close();  // twice is harmless
}

TEST_F(Rules, SignalsBeforeAnyOfferAreQueuedAndBadOnesIgnored) {
  Json cand = {{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"},
               {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  EXPECT_TRUE(lanes->handleSignal({{"t", "p2p.ice"}, {"candidate", cand}, {"id", "0"}}));
  EXPECT_TRUE(lanes->handleSignal({{"t", "p2p.ice"}, {"candidate", "candidate:x"}, {"id", "0"}}));
  EXPECT_TRUE(lanes->handleSignal({{"t", "p2p.ice"}, {"id", "0"}}));
  EXPECT_TRUE(lanes->handleSignal({{"t", "p2p.offer"}, {"sdp", ""}, {"id", "0"}}));
  EXPECT_TRUE(lanes->handleSignal({{"t", "p2p.offer"}, {"id", "0"}}));
  EXPECT_FALSE(lanes->handleSignal({{"t", "pong"}}));
  auto link = lanes->laneFor("0");
  EXPECT_EQ(link->iceQueue.size(), 1u);
  EXPECT_EQ(link->remoteCand.load(), 1);
  EXPECT_TRUE(logContains("P2P: 收到控制端候选 #1 \"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\""));
  // Flooding before an offer keeps only the newest candidates.
  for (int i = 0; i < 400; ++i) link->onICE({"candidate:" + std::to_string(i), {}, 0, {}});
  EXPECT_EQ(link->iceQueue.size(), kIceQueueMax);
  EXPECT_EQ(link->iceQueue.back().candidate, "candidate:399");
  // No offer task was started.
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_TRUE(fake.tasks.empty());
}

TEST_F(Rules, RoundTripGoesToTheActiveLinkClampedAtZero) {
  lanes->noteRTT(250);  // no active link: nothing to do
  lanes->onSessionGrant();
  lanes->noteRTT(250);
  EXPECT_EQ(lanes->active()->rttMs.load(), 250);
  lanes->noteRTT(-5);
  EXPECT_EQ(lanes->active()->rttMs.load(), 0);
}

TEST_F(Rules, AClosedLaneRefusesANewOffer) {
  auto link = lanes->laneFor("0");
  link->close();
  link->onOffer("v=0\r\n");
  EXPECT_TRUE(logContains("P2P: 创建 PeerConnection 失败: 链路已关闭"));
  EXPECT_FALSE(link->pc);
}

// The lanes as the agent's PeerLinks, before a link can carry anything: no
// link, a granted lane still negotiating, and a ready link whose channels are
// gone. Nothing is sent and nothing waits.
TEST_F(Rules, PeerLinksWithoutAnOpenChannelRefuseEverySend) {
  PeerLinks& links = *lanes;
  Bytes m(100, 7);
  enum class Step { none, granted, readyNoChannel };
  struct Case {
    Step step;
    LinkState state;
    LinkSend media;
  } cases[] = {
      {Step::none, {}, LinkSend::noLink},
      {Step::granted, {.exists = true}, LinkSend::noLink},
      {Step::readyNoChannel, {.exists = true, .ready = true}, LinkSend::refused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.step));
    links.closeAll();
    if (c.step != Step::none) links.sessionGranted(std::nullopt);
    if (c.step == Step::readyNoChannel) lanes->active()->ready = true;
    LinkState st = links.state();
    EXPECT_EQ(st.exists, c.state.exists);
    EXPECT_EQ(st.ready, c.state.ready);
    EXPECT_FALSE(st.congested);
    EXPECT_EQ(st.buffered, 0u);
    EXPECT_EQ(links.sendMedia(m, true, 123456), c.media);
    // The budget is stored on a ready link even when the send is refused.
    EXPECT_EQ(links.mediaBudget(), c.step == Step::readyNoChannel ? 123456u : 0u);
    EXPECT_EQ(links.sendMedia(m, false, 0), c.media);
    EXPECT_EQ(links.mediaBudget(), c.step == Step::readyNoChannel ? 123456u : 0u);
    EXPECT_FALSE(links.sendText("{}"));
    EXPECT_FALSE(links.sendFileText("{}"));
    EXPECT_FALSE(links.sendFileBinary(m));
    EXPECT_FALSE(links.sendProbe(m));
    EXPECT_EQ(links.buffered(), 0u);
  }
  links.closeAll();
  EXPECT_FALSE(lanes->active());
  EXPECT_TRUE(fake.sentOf("p2p.ready").empty());
}

TEST_F(Rules, PeerLinksRoutesSignalsToTheirLanes) {
  PeerLinks& links = *lanes;
  links.sessionGranted(std::nullopt);
  auto zero = lanes->active();
  ASSERT_TRUE(zero);
  Json cand = {{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"},
               {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  links.onSignal({{"t", "p2p.ice"}, {"candidate", cand}, {"id", "0"}});
  links.onSignal({{"t", "p2p.ice"}, {"candidate", cand}, {"id", "1"}});
  links.onSignal({{"t", "pong"}});
  EXPECT_EQ(zero->iceQueue.size(), 1u);
  EXPECT_EQ(lanes->laneFor("1")->iceQueue.size(), 1u);
  EXPECT_EQ(lanes->lanes->size(), 2u);
  links.noteRTT(90);
  EXPECT_EQ(zero->rttMs.load(), 90);
  links.closeAll();
  EXPECT_TRUE(zero->done.closed());
  EXPECT_TRUE(lanes->lanes->empty());
}

}  // namespace
}  // namespace omb::host
