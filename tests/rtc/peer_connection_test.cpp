/*
 * Runs two real peer connections in one process and lets them talk over the network stack. The
 * offering side creates the channels, the answering side receives them and echoes what arrives,
 * and connect() replaces a signalling server by handing descriptions and candidates straight from
 * one to the other. Callbacks run on event loop threads, so shared data sits behind mutexes or
 * atomics and the tests poll with waitUntil instead of expecting results at once. Beyond the
 * normal exchange, the tests cover relay-only links, closing from either end, bad input and
 * teardown while a callback is still running.
 */
#include "common/rtc/event_loop.h"
#include "common/rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/rtc/rtc_pair.h"
#include "tests/support/turn_daemon.h"

namespace omb::test {
namespace {

// The answering side echoes every message back on the channel it came in on.
struct AnswerSide {
  std::unique_ptr<rtc::PeerConnection> pc;
  // Guards labels and states, which the callbacks append to while the test thread reads. The
  // counters below are atomic and need no lock.
  std::mutex mu;
  std::vector<std::string> labels;
  std::vector<rtc::PeerState> states;
  std::atomic<int> opens{0}, closes{0};
  // Read by the callback without a lock, so it has to be set before candidates start to appear.
  std::function<void(const rtc::IceCandidate&)> sendCandidate;
  // This and relayOnly are read once, in init(); later changes have no effect on the connection.
  std::vector<TurnServer> turnServers;
  bool relayOnly = false;

  // pc is declared first and would be destroyed last, after the mutex and vectors that its
  // callbacks touch. Closing it here, and waiting, reverses that order.
  ~AnswerSide() {
    if (pc) pc->closeAndWait();  // before the members the callbacks use
  }

  bool init() {
    rtc::PeerCallbacks cb;
    cb.onLocalCandidate = [this](const rtc::IceCandidate& c) {
      if (sendCandidate) sendCandidate(c);
    };
    cb.onState = [this](rtc::PeerState s) {
      std::lock_guard<std::mutex> l(mu);
      states.push_back(s);
    };
    // The channel's callbacks are set before this one returns. The lock covers only the label list
    // and is released before the channel is set up.
    cb.onDataChannel = [this](std::shared_ptr<rtc::DataChannel> dc) {
      {
        std::lock_guard<std::mutex> l(mu);
        labels.push_back(dc->label());
      }
      // Capturing dc itself would make the channel own a callback that owns the channel, and
      // neither would ever be freed.
      rtc::DataChannel* raw = dc.get();  // the connection keeps it alive
      rtc::ChannelCallbacks ccb;
      ccb.onOpen = [this] { ++opens; };
      ccb.onClose = [this] { ++closes; };
      ccb.onText = [raw](std::string s) { (void)raw->sendText("echo:" + s); };
      ccb.onBinary = [raw](Bytes b) { (void)raw->sendBinary(b); };
      dc->setCallbacks(ccb);
    };
    auto r = rtc::PeerConnection::create(rtc::PeerConfig{.events = std::make_shared<rtc::EventLoop>(), .stunServers = {},
                                                         .turnServers = turnServers,
                                                         .relayOnly = relayOnly},
                                         cb);
    if (!r) return false;
    pc = std::move(*r);
    return true;
  }
  // Looks through every state seen so far, so a state that has already passed is still found.
  bool hasState(rtc::PeerState s) {
    std::lock_guard<std::mutex> l(mu);
    for (auto x : states)
      if (x == s) return true;
    return false;
  }
};

// Offer, answer and trickle in both directions, then wait for both channels.
bool connect(OfferSide& v, AnswerSide& h) {
  if (!v.init() || !h.init()) return false;
  // Both hooks are in place before the offer is made, because candidates may come from then on.
  // One that reaches the answerer before the offer is queued there, as BadInputIsAnErrorNotACrash
  // checks.
  v.sendCandidate = [&h](const rtc::IceCandidate& c) { (void)h.pc->addRemoteCandidate(c); };
  h.sendCandidate = [&v](const rtc::IceCandidate& c) { (void)v.pc->addRemoteCandidate(c); };
  std::string offer = v.offer();
  if (offer.empty()) return false;
  if (!h.pc->setRemoteDescription(rtc::SdpType::Offer, offer)) return false;
  auto ans = h.pc->createAnswer();
  if (!ans) return false;
  // The answerer applies its own answer before the offerer gets it, so it is ready when the
  // offerer starts to connect.
  if (!h.pc->setLocalDescription(rtc::SdpType::Answer, *ans)) return false;
  if (!v.acceptAnswer(*ans)) return false;
  // The answerer counts its two channels together, while the offerer has a counter for each.
  // Waiting for both ends means that either side can send at once.
  return waitUntil([&] { return h.opens.load() >= 2 && v.zpIn.opens >= 1 && v.zpcIn.opens >= 1; });
}

TEST(PeerConnection, ConnectsOnLoopbackAndEchoes) {
  OfferSide v;
  AnswerSide h;
  ASSERT_TRUE(connect(v, h));
  EXPECT_TRUE(v.zp->isOpen());
  EXPECT_TRUE(v.zpc->isOpen());
  ASSERT_TRUE(h.pc->channel("zp"));
  ASSERT_TRUE(h.pc->channel("zpc"));
  // A label that nobody created gives a null channel.
  EXPECT_FALSE(h.pc->channel("zpa"));
  EXPECT_TRUE(h.pc->hasRemoteDescription());
  EXPECT_NE(h.pc->localDescription().find("a=candidate:"), std::string::npos);

  ASSERT_TRUE(v.zpc->sendText("ping"));
  ASSERT_TRUE(v.zp->sendText("你好"));
  ASSERT_TRUE(waitUntil([&] { return v.zpcIn.textCount() == 1 && v.zpIn.textCount() == 1; }));
  EXPECT_EQ(v.zpcIn.texts[0], "echo:ping");
  EXPECT_EQ(v.zpIn.texts[0], "echo:你好");

  // Media-sized binary messages keep content and order on the reliable channel.
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    // Each message carries its number in byte 1 and the complement in its last byte: message 3 has
    // 3 and 252. Lost, swapped or truncated messages therefore show up.
    Bytes b(56000, std::uint8_t(i));
    b[0] = 4;
    b[55999] = std::uint8_t(255 - i);
    ASSERT_TRUE(v.zp->sendBinary(b)) << i;
  }
  // 40 messages of 56000 bytes are 2240000 bytes, queued faster than they can leave, so something
  // is still waiting here. Further down the amount has to fall back to zero.
  EXPECT_GT(v.zp->bufferedAmount(), 0u);
  ASSERT_TRUE(waitUntil([&] { return v.zpIn.binaryCount() == kCount; }));
  for (int i = 0; i < kCount; ++i) {
    const Bytes& b = v.zpIn.binaries[i];
    ASSERT_EQ(b.size(), 56000u);
    EXPECT_EQ(b[1], std::uint8_t(i));
    EXPECT_EQ(b[55999], std::uint8_t(255 - i));
  }
  EXPECT_TRUE(waitUntil([&] { return v.zp->bufferedAmount() == 0; }));

  // A head and a body gathered into one message, in order with whole sends.
  const Bytes head = {0xFE, 0, 0, 0, 1};
  Bytes body(56000);
  // The pattern repeats only every 256 bytes, so a body joined at the wrong offset would be
  // noticed.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(i * 13);
  ASSERT_TRUE(v.zp->sendBinaryParts(head, body));
  // An empty body is allowed and sends the head as a message of its own.
  ASSERT_TRUE(v.zp->sendBinaryParts(head, {}));
  ASSERT_TRUE(waitUntil([&] { return v.zpIn.binaryCount() == kCount + 2; }));
  Bytes joined = head;
  joined.insert(joined.end(), body.begin(), body.end());
  // The echoes of the two gathered messages follow the first 40, at positions 40 and 41.
  EXPECT_EQ(v.zpIn.binaries[kCount], joined);
  EXPECT_EQ(v.zpIn.binaries[kCount + 1], head);
  EXPECT_TRUE(h.hasState(rtc::PeerState::Connected));
  EXPECT_EQ(h.pc->state(), rtc::PeerState::Connected);
}

TEST(PeerConnection, RelayOnlyLinksGoThroughTheTurnServer) {
  if (!TurnDaemon::installed()) GTEST_SKIP() << "coturn is not installed";
  {
    // Without a TURN server there is nothing to offer: no candidate at all.
    OfferSide v;
    // Must be set before init(), which builds the connection from it.
    v.relayOnly = true;
    ASSERT_TRUE(v.init());
    // The offer itself still succeeds; just the candidates are missing once gathering has ended.
    ASSERT_FALSE(v.offer().empty());
    ASSERT_TRUE(v.waitGathered());
    std::lock_guard<std::mutex> l(v.mu);
    EXPECT_TRUE(v.candidates.empty());
  }
  // Declared before both sides, so the server outlives the connections that relay through it.
  TurnDaemon turn;
  ASSERT_TRUE(turn.ok()) << turn.error();
  OfferSide v;
  AnswerSide h;
  v.turnServers = {turn.server("viewer")};
  h.turnServers = {turn.server("host")};
  v.relayOnly = h.relayOnly = true;
  ASSERT_TRUE(connect(v, h));
  {
    // Neither side handed out a local address.
    std::lock_guard<std::mutex> l(v.mu);
    ASSERT_FALSE(v.candidates.empty());
    // Checks every candidate the offerer produced. The answerer is checked through its local
    // description below.
    for (const auto& c : v.candidates) EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
  }
  EXPECT_EQ(h.pc->localDescription().find(" typ host"), std::string::npos);
  Bytes b(56000, 7);
  ASSERT_TRUE(v.zp->sendBinary(b));
  ASSERT_TRUE(v.zpc->sendText("ping"));
  ASSERT_TRUE(waitUntil([&] { return v.zpIn.binaryCount() == 1 && v.zpcIn.textCount() == 1; }));
  EXPECT_EQ(v.zpIn.binaries[0], b);
}

TEST(PeerConnection, ChannelCloseReachesTheOtherSide) {
  OfferSide v;
  AnswerSide h;
  ASSERT_TRUE(connect(v, h));
  v.zp->close();
  EXPECT_TRUE(waitUntil([&] { return h.closes.load() >= 1; }));
  // The side that closes gets its own close callback too.
  EXPECT_TRUE(waitUntil([&] { return v.zpIn.closes >= 1; }));
  EXPECT_FALSE(v.zp->sendText("late"));  // not open any more
  // Closing one channel leaves the other, and the connection, working.
  EXPECT_TRUE(v.zpc->sendText("still"));
  EXPECT_TRUE(waitUntil([&] { return v.zpcIn.textCount() == 1; }));
}

TEST(PeerConnection, RemoteGoingAwayIsReported) {
  OfferSide v;
  AnswerSide h;
  ASSERT_TRUE(connect(v, h));
  v.pc->close();
  EXPECT_TRUE(v.pc->closed());
  // The closing side sees the new state at once, without waiting for a callback.
  EXPECT_EQ(v.pc->state(), rtc::PeerState::Closed);
  // The answerer learns it through its channels closing.
  EXPECT_TRUE(waitUntil([&] { return h.closes.load() >= 1; }, 40000));
  // Sends on a closed connection fail cleanly, callbacks stay silent.
  EXPECT_FALSE(v.zp->sendBinary(Bytes(10, 1)));
  EXPECT_FALSE(v.zpc->sendText("x"));
  EXPECT_EQ(v.zp->bufferedAmount(), 0u);
  v.pc->close();  // idempotent
}

TEST(PeerConnection, BadInputIsAnErrorNotACrash) {
  AnswerSide h;
  ASSERT_TRUE(h.init());
  EXPECT_FALSE(h.pc->setRemoteDescription(rtc::SdpType::Offer, "not an sdp"));
  EXPECT_FALSE(h.pc->setRemoteDescription(rtc::SdpType::Offer, ""));
  // A description that was refused must not be remembered as applied.
  EXPECT_FALSE(h.pc->hasRemoteDescription());
  EXPECT_FALSE(h.pc->createAnswer());  // no offer applied
  EXPECT_FALSE(h.pc->addRemoteCandidate({"garbage", std::nullopt, 0, std::nullopt}));
  // A line break inside a candidate would add a line of its own to the session description, so the
  // text is refused.
  EXPECT_FALSE(h.pc->addRemoteCandidate(
      {"candidate:1 1 udp 1 1.2.3.4 5 typ host\r\na=x", std::nullopt, 0, std::nullopt}));
  // An empty candidate is the WebRTC sign that no more will follow, not an error.
  EXPECT_TRUE(h.pc->addRemoteCandidate({"", std::nullopt, std::nullopt, std::nullopt}));
  // Queued before any offer: accepted.
  EXPECT_TRUE(h.pc->addRemoteCandidate(
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0, std::nullopt}));
  // After this, each call that would change the connection fails with a result the caller can
  // test, and the local description reads as empty.
  h.pc->close();
  EXPECT_FALSE(h.pc->createAnswer());
  EXPECT_FALSE(h.pc->setRemoteDescription(rtc::SdpType::Offer, "v=0"));
  EXPECT_FALSE(h.pc->addRemoteCandidate(
      {"candidate:1 1 udp 1 127.0.0.1 5 typ host", std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(h.pc->localDescription(), "");
  EXPECT_FALSE(h.pc->createDataChannel("zp", {}, {}));
}

TEST(PeerConnection, ManyConnectionsComeAndGo) {
  // Creating and dropping connections mid-negotiation leaves nothing behind.
  for (int i = 0; i < 4; ++i) {
    // Lives for one round only, so its destructor runs after the offer was made and before any
    // answer arrives.
    OfferSide v;
    ASSERT_TRUE(v.init());
    EXPECT_FALSE(v.offer().empty());
  }
}

TEST(PeerConnection, CloseAndWaitOutlastsARunningCallback) {
  // A candidate callback is mid-way when the owner closes: closeAndWait
  // returns only after it, and nothing of that connection runs later.
  std::atomic<int> entered{0}, left{0};
  rtc::PeerCallbacks cb;
  cb.onLocalCandidate = [&](const rtc::IceCandidate&) {
    ++entered;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ++left;
  };
  auto r = rtc::PeerConnection::create(rtc::PeerConfig{.events = std::make_shared<rtc::EventLoop>()}, cb);
  ASSERT_TRUE(r);
  auto& pc = *r;
  // An offer without a channel would have nothing to gather candidates for, and the callback would
  // never run.
  ASSERT_TRUE(pc->createDataChannel("zp", {}, {}));
  ASSERT_TRUE(pc->createOffer());
  // At least one callback has started by now and most likely still sleeps its 300 ms, so the close
  // below meets it half-way.
  ASSERT_TRUE(waitUntil([&] { return entered.load() >= 1; }));
  pc->closeAndWait();
  int after = left.load();
  // Equal counts mean that no callback is between its first and last line. The pause that follows
  // gives a late one time to show itself, and the entry count must not move.
  EXPECT_EQ(after, entered.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(entered.load(), after);
}

}  // namespace
}  // namespace omb::test
