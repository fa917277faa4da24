// The host's link answering a second wrapper that plays the viewer, over
// loopback. Run under scripts/netns.sh.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "common/fragment.h"
#include "common/log.h"
#include "host/p2p/lanes.h"
#include "host/p2p/signal_codec.h"
#include "tests/host_p2p/signal_relay.h"
#include "tests/host_p2p/fake_env.h"
#include "tests/rtc/rtc_pair.h"

namespace omb::host {
namespace {

using test::waitUntil;

using Relay = test::SignalRelay;

// Signaling crosses the relay both ways: answers and candidates the host hands to fake.onSend go
// to the viewer registered for their lane, and a viewer's offers and candidates go to
// lanes->onSignal. Posting them keeps either side from being called from inside the other's own
// send.
struct Stack : ::testing::Test {
  test::FakeEnv fake;
  std::shared_ptr<p2pLanes> lanes;
  std::mutex vmu;
  // Holds plain pointers to viewers that live in the test bodies. Attaching again under the same
  // lane replaces the entry, so later answers go to the newer viewer.
  std::map<std::string, test::OfferSide*> viewers;  // by lane
  std::unique_ptr<Relay> relay = std::make_unique<Relay>();

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    // Tests look for lines with logContains, so what an earlier test logged must not satisfy them.
    logClearRecent();
    fake.onSend = [this](const Json& j) {
      std::string t = msgType(j);
      std::string id = strField(j, "id");
      if (t == "p2p.answer") {
        std::string sdp = strField(j, "sdp");
        relay->post([this, id, sdp] {
          if (auto* v = viewer(id)) v->acceptAnswer(sdp);
        });
      } else if (t == "p2p.ice") {
        // Decoded before posting: j is only a reference from the caller, while the task runs later
        // on the relay's thread and needs its own copies.
        auto c = iceFromMap(j["candidate"]);
        relay->post([this, id, c] {
          if (auto* v = viewer(id)) (void)v->pc->addRemoteCandidate(c);
        });
      }
    };
    lanes = fake.lanes();
  }
  void TearDown() override {
    // Destroying the relay joins its thread and drops whatever is still queued, so no posted task
    // runs while the map is cleared and the session ends below.
    relay.reset();
    {
      std::lock_guard<std::mutex> l(vmu);
      viewers.clear();
    }
    lanes->onSessionEnd();
    fake.joinTasks();
  }
  test::OfferSide* viewer(const std::string& id) {
    std::lock_guard<std::mutex> l(vmu);
    auto it = viewers.find(id);
    return it == viewers.end() ? nullptr : it->second;
  }

  // Prepares a viewer for `lane` whose candidates reach the host as "p2p.ice".
  void attach(test::OfferSide& v, const std::string& lane) {
    // A failed ASSERT leaves only this helper, which must return void for the macro to compile;
    // the calling test goes on to its next line.
    ASSERT_TRUE(v.init());
    {
      std::lock_guard<std::mutex> l(vmu);
      // Locked because the relay's thread looks viewers up while the test's thread adds them.
      viewers[lane] = &v;
    }
    v.sendCandidate = [this, lane](const rtc::IceCandidate& c) {
      Json msg = {{"t", "p2p.ice"}, {"candidate", iceToJSON(c)}, {"id", lane}};
      relay->post([this, msg] { lanes->onSignal(msg); });
    };
  }
  void offer(test::OfferSide& v, const std::string& lane) {
    std::string sdp = v.offer();
    ASSERT_FALSE(sdp.empty());
    relay->post([this, sdp, lane] { lanes->onSignal({{"t", "p2p.offer"}, {"sdp", sdp}, {"id", lane}}); });
  }
  std::size_t readyCount(const std::string& lane) {
    std::size_t n = 0;
    for (auto& j : fake.sentOf("p2p.ready"))
      if (j["id"] == lane) ++n;
    return n;
  }
  // Waits for both ends: the viewer must see its media channel open and the host must have sent
  // "p2p.ready". The ready messages are counted from the start of the test, so after a rebuild on
  // the same lane `readies` has to be 2; with 1, the first connection's message would already
  // count.
  bool connected(test::OfferSide& v, const std::string& lane, std::size_t readies = 1) {
    return waitUntil([&] {
      std::lock_guard<std::mutex> l(v.zpIn.mu);
      return v.zpIn.opens >= 1 && readyCount(lane) >= readies;
    });
  }
};

TEST_F(Stack, AnswersAnOfferAndCarriesMediaAndControl) {
  lanes->onSessionGrant();
  test::OfferSide v;
  attach(v, "0");
  offer(v, "0");
  ASSERT_TRUE(connected(v, "0"));
  auto link = lanes->active();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->ready.load());
  ASSERT_TRUE(waitUntil([&] { return !fake.sentOf("p2p.answer").empty(); }));
  auto answer = fake.sentOf("p2p.answer")[0];
  EXPECT_EQ(answer["id"], "0");
  // The answer carries candidates of its own, while the offer had none (next check); the viewer's
  // candidates arrive as separate "p2p.ice" messages.
  EXPECT_GT(countCandidateLines(answer["sdp"].get<std::string>()), 0);
  EXPECT_TRUE(logContains("P2P: 通道 0 offer 里 0 条候选"));
  EXPECT_TRUE(logContains("P2P: 通道 0 控制端数据通道已到达 (\"zp\")"));
  EXPECT_TRUE(logContains("P2P: 通道 0 直连已建立，媒体走 DataChannel"));
  EXPECT_TRUE(logContains("已回送 answer（自带"));
  EXPECT_GE(fake.sentOf("p2p.ice").size(), 1u);
  EXPECT_EQ(fake.sentOf("p2p.ice")[0]["candidate"]["sdpMid"], "");
  {
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_GE(fake.fullFrames, 1);
  }

  // Media: 60,000 bytes go whole, 60,001 in two fragments of one message.
  Bytes whole(60000, 7);
  whole[0] = 1;
  Bytes big(60001);
  // The factor 31 is odd, so any 256 bytes in a row differ (byte 9 is 279 - 256 = 23) and a byte
  // lost or shifted where the fragments meet breaks the comparison with the joined message.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 31);
  big[0] = 4;
  ASSERT_TRUE(link->sendBinaryKey(whole, true));
  ASSERT_TRUE(link->sendBinaryKey(big, false));
  ASSERT_TRUE(link->sendBinaryKey(big, false));
  // Five messages: one for `whole` and two for each sending of `big`.
  ASSERT_TRUE(waitUntil([&] { return v.zpIn.binaryCount() == 5; }));
  {
    std::lock_guard<std::mutex> l(v.zpIn.mu);
    auto& got = v.zpIn.binaries;
    EXPECT_EQ(got[0], whole);
    auto f0 = parseFragment(got[1]);
    auto f1 = parseFragment(got[2]);
    auto f2 = parseFragment(got[3]);
    ASSERT_TRUE(f0 && f1 && f2);
    // Ids count split messages only: `whole` went first yet used none, so the first `big` has id 1
    // and the second, checked below, id 2.
    EXPECT_EQ(f0->id, 1u);
    EXPECT_EQ(f0->count, 2);
    EXPECT_EQ(f0->index, 0);
    // 56,000 bytes fill the first fragment and the remaining 4,001 go in the second, 60,001
    // together.
    EXPECT_EQ(f0->payload.size(), 56000u);
    EXPECT_EQ(f1->index, 1);
    EXPECT_EQ(f1->payload.size(), 4001u);
    EXPECT_EQ(f2->id, 2u);
    FragmentAssembler fa;
    EXPECT_FALSE(fa.add(got[1]));
    auto joined = fa.add(got[2]);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, big);
  }

  // Control: replies go on "zpc"; the viewer's messages reach the dispatcher.
  ASSERT_TRUE(link->sendText(R"({"t":"pong"})"));
  ASSERT_TRUE(waitUntil([&] { return v.zpcIn.textCount() == 1; }));
  EXPECT_EQ(v.zpcIn.texts[0], R"({"t":"pong"})");
  ASSERT_TRUE(v.zpc->sendText(R"({"t":"ping"})"));
  Bytes chunk = {2, 0, 2, '{', '}', 9};
  ASSERT_TRUE(v.zp->sendBinary(chunk));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(fake.mu);
    return fake.received.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> l(fake.mu);
    auto got = fake.received;  // two channels: no order between them
    // Sorting makes the order fixed: false sorts before true, so the binary message comes first
    // and the text second, whichever arrived first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], std::make_pair(false, std::string(reinterpret_cast<char*>(chunk.data()), 6)));
    EXPECT_EQ(got[1], std::make_pair(true, std::string(R"({"t":"ping"})")));
  }
  EXPECT_TRUE(link->sendProbe(Bytes(1000, 9)));
  EXPECT_FALSE(link->audioChan());
}

TEST_F(Stack, AFullMediaChannelDropsFramesInsteadOfWaiting) {
  lanes->onSessionGrant();
  test::OfferSide v;
  attach(v, "0");
  offer(v, "0");
  ASSERT_TRUE(connected(v, "0"));
  auto link = lanes->active();
  Bytes frame(56000, 3);
  int sent = 0, dropped = 0;
  // Stops at the first refused frame; the limit of 300 frames, 16.8 million bytes, ends the loop
  // even if nothing is ever refused.
  for (int i = 0; i < 300 && dropped == 0; ++i) (link->sendBinaryKey(frame, false) ? sent : dropped)++;
  EXPECT_GT(dropped, 0);
  // Seven frames make 392,000 bytes and an eighth would make 448,000. Bytes that leave during the
  // loop only let more frames through, hence a lower bound.
  EXPECT_GE(sent, 7);  // 393,216 bytes fit before the first drop
  EXPECT_TRUE(logContains("P2P: 发送缓冲积压"));
  EXPECT_GT(link->congSince.load(), 0);
  EXPECT_TRUE(link->ready.load());  // a drop is not a failure
  // Each accepted frame arrives as one message, since 56,000 bytes is below the size that gets
  // split, and the refused one leaves nothing behind.
  ASSERT_TRUE(waitUntil([&] { return v.zpIn.binaryCount() == std::size_t(sent); }));
}

TEST_F(Stack, CandidatesBeforeTheOfferAreAppliedAfterIt) {
  lanes->onSessionGrant();
  test::OfferSide v;
  attach(v, "0");
  // Hold the viewer's candidates back until they are all gathered, then
  // send them ahead of the offer.
  std::vector<rtc::IceCandidate> held;
  std::mutex hm;
  // Replaces the callback set by attach before offer() is called, so no candidate goes to the
  // relay by itself.
  v.sendCandidate = [&](const rtc::IceCandidate& c) {
    std::lock_guard<std::mutex> l(hm);
    held.push_back(c);
  };
  std::string sdp = v.offer();
  ASSERT_FALSE(sdp.empty());
  ASSERT_TRUE(v.waitGathered());
  {
    // These go to the lane straight from the test's thread, so all are handled before the offer is
    // even posted.
    std::lock_guard<std::mutex> l(hm);
    for (auto& c : held)
      lanes->onSignal({{"t", "p2p.ice"}, {"candidate", iceToJSON(c)}, {"id", "0"}});
  }
  auto link = lanes->laneFor("0");
  EXPECT_FALSE(link->iceQueue.empty());
  EXPECT_TRUE(logContains("P2P: 收到控制端候选 #1 \"candidate:"));
  ASSERT_EQ(countCandidateLines(sdp), 0);  // only the queued candidates can connect
  relay->post([this, sdp] { lanes->onSignal({{"t", "p2p.offer"}, {"sdp", sdp}, {"id", "0"}}); });
  ASSERT_TRUE(connected(v, "0"));
  // The relay's thread may still be working on the offer, so the queue is read under the lane's
  // negotiation lock.
  std::lock_guard<std::mutex> l(link->negLock);
  EXPECT_TRUE(link->iceQueue.empty());
}

TEST_F(Stack, ASecondOfferOnTheSameLaneRebuilds) {
  lanes->onSessionGrant();
  test::OfferSide first;
  attach(first, "0");
  offer(first, "0");
  ASSERT_TRUE(connected(first, "0"));
  auto link = lanes->active();
  // Kept from before the second offer, to show afterwards that the lane holds a different
  // connection and that the old one was closed.
  auto oldPc = link->pc;

  test::OfferSide second;
  attach(second, "0");
  offer(second, "0");
  ASSERT_TRUE(connected(second, "0", 2));
  EXPECT_TRUE(logContains("P2P: 收到新 offer（旧状态 connected, fresh=true），重建 PeerConnection"));
  // The lane object survives a rebuild; only the connection inside it is replaced, so a link
  // obtained earlier stays the active one.
  EXPECT_EQ(lanes->active(), link);
  EXPECT_NE(link->pc, oldPc);
  EXPECT_TRUE(oldPc->closed());
  // Control rides the media channel until the new control channel arrives.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(link->mu);
    return link->cc != nullptr;
  }));
  EXPECT_TRUE(link->sendText("x"));
  ASSERT_TRUE(waitUntil([&] { return second.zpcIn.textCount() == 1; }));
  // The first viewer's channels were closed by the rebuild.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(first.zpIn.mu);
    return first.zpIn.closes >= 1;
  }));
  // A rebuild asked for by the viewer is not a lost link, although the old channels closed.
  EXPECT_TRUE(fake.sentOf("p2p.fallback").empty());
}

TEST_F(Stack, ParallelLanesKeepTheFirstToOpen) {
  lanes->onSessionGrant();  // lane 0 active, never offered
  // Fetched before any offer, together with the two lanes below, because the losers leave the map
  // and could not be looked up there afterwards.
  auto zero = lanes->active();
  auto la = lanes->laneFor("1");
  auto lb = lanes->laneFor("2");
  test::OfferSide a, b;
  attach(a, "1");
  attach(b, "2");
  offer(a, "1");
  offer(b, "2");
  ASSERT_TRUE(waitUntil([&] { return readyCount("1") + readyCount("2") >= 1; }));
  // Both lanes may get as far as "p2p.ready"; the first message sent names the winner.
  std::string winner = fake.sentOf("p2p.ready")[0]["id"];
  auto won = winner == "1" ? la : lb;
  auto lost = winner == "1" ? lb : la;
  ASSERT_TRUE(waitUntil([&] { return lost->done.closed(); }));
  EXPECT_EQ(lanes->active(), won);
  // Lane 0 was active but never connected, and is released like the losing lane. That makes the
  // two released lanes the log line speaks of.
  EXPECT_TRUE(zero->done.closed());
  EXPECT_FALSE(won->done.closed());
  EXPECT_TRUE(logContains("P2P: 通道 " + winner + " 先连通，释放其余 2 条并行通道"));
  {
    std::lock_guard<std::mutex> l(lanes->p2pMu);
    EXPECT_EQ(lanes->lanes->size(), 1u);
    EXPECT_EQ(lanes->lanes->count(winner), 1u);
  }
  // The losing lane keeps no connection, so nothing more reaches its viewer.
  {
    std::lock_guard<std::mutex> l(lost->mu);
    EXPECT_FALSE(lost->pc);
    EXPECT_FALSE(lost->dc);
  }
  // A holder of a released lane gets a plain refusal, even with no connection left behind it.
  EXPECT_FALSE(lost->sendText("x"));
  EXPECT_TRUE(fake.sentOf("p2p.fallback").empty());  // closing losers announces nothing
  EXPECT_TRUE(won->sendText("x"));
}

TEST_F(Stack, ADroppedViewerFallsBackOnce) {
  lanes->onSessionGrant();
  test::OfferSide v;
  attach(v, "0");
  offer(v, "0");
  ASSERT_TRUE(connected(v, "0"));
  auto link = lanes->active();
  v.pc->close();
  ASSERT_TRUE(waitUntil([&] { return !fake.sentOf("p2p.fallback").empty(); }));
  // The drop reached the host as its media channel closing. The connection's
  // own state changes follow whenever the stack notices (for ICE, tens of
  // seconds later): play them now, with the disconnection check coming due;
  // none may announce a second fallback.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(link->mu);
    return !link->dc || !link->dc->isOpen();
  }));
  link->onConnState(rtc::PeerState::Disconnected);
  // Moves the fake clock on by 10,000, so the check started by the disconnection comes due without
  // a real wait.
  fake.advance(10000);
  link->onConnState(rtc::PeerState::Failed);
  link->onConnState(rtc::PeerState::Closed);
  auto fb = fake.sentOf("p2p.fallback");
  // The closed channel, the overdue check and the Failed and Closed states each report the same
  // loss, and together they may produce one message.
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["id"], "0");
  EXPECT_FALSE(link->ready.load());
  EXPECT_FALSE(link->sendBinaryKey(Bytes(10, 1), true));
  EXPECT_FALSE(link->sendText("{}"));
}

TEST_F(Stack, BadOffersAreLoggedAndFreeTheLane) {
  lanes->onSessionGrant();
  relay->post([this] { lanes->onSignal({{"t", "p2p.offer"}, {"sdp", "garbage"}, {"id", "0"}}); });
  ASSERT_TRUE(waitUntil([&] { return logContains("P2P: SetRemoteDescription 失败:"); }));
  // Lets the tasks started by the bad offer finish before the next offer uses the same lane.
  fake.joinTasks();
  // The lane still answers a good offer afterwards.
  test::OfferSide v;
  attach(v, "0");
  offer(v, "0");
  // The default of one ready message is enough here, since the garbage offer never led to a
  // connection.
  ASSERT_TRUE(connected(v, "0"));
}

}  // namespace
}  // namespace omb::host
