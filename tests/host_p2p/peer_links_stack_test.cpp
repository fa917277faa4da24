// The lanes as the agent's PeerLinks over a real link to a second wrapper
// playing the viewer: every send of the role reaches the viewer's channels,
// and nothing goes once the links are closed. Run under scripts/netns.sh.
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/p2p/lanes.h"
#include "host/p2p/signal_codec.h"
#include "tests/host_p2p/fake_env.h"
#include "tests/host_p2p/signal_relay.h"
#include "tests/rtc/rtc_pair.h"

namespace omb::host {
namespace {

using test::waitUntil;

struct PeerLinksStack : ::testing::Test {
  test::FakeEnv fake;
  std::shared_ptr<p2pLanes> lanes;
  test::OfferSide v;
  std::unique_ptr<test::SignalRelay> relay = std::make_unique<test::SignalRelay>();

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    fake.onSend = [this](const Json& j) {
      if (msgType(j) == "p2p.answer") {
        std::string sdp = strField(j, "sdp");
        relay->post([this, sdp] { v.acceptAnswer(sdp); });
      } else if (msgType(j) == "p2p.ice") {
        auto c = iceFromMap(j["candidate"]);
        relay->post([this, c] { (void)v.pc->addRemoteCandidate(c); });
      }
    };
    lanes = fake.lanes();
  }
  void TearDown() override {
    relay.reset();
    lanes->closeAll();
    fake.joinTasks();
  }
  // The viewer offers on lane "0"; true once the host's link is ready with
  // both channels.
  bool connect() {
    if (!v.init()) return false;
    v.sendCandidate = [this](const rtc::IceCandidate& c) {
      Json msg = {{"t", "p2p.ice"}, {"candidate", iceToJSON(c)}, {"id", "0"}};
      relay->post([this, msg] { lanes->onSignal(msg); });
    };
    std::string sdp = v.offer();
    if (sdp.empty()) return false;
    relay->post([this, sdp] { lanes->onSignal({{"t", "p2p.offer"}, {"sdp", sdp}, {"id", "0"}}); });
    return waitUntil([&] {
      auto link = lanes->active();
      if (!link || !link->ready.load()) return false;
      std::lock_guard<std::mutex> l(link->mu);
      return link->cc != nullptr;
    });
  }
};

TEST_F(PeerLinksStack, SendsReachTheViewerThenStopAtClose) {
  PeerLinks& links = *lanes;
  links.sessionGranted(std::nullopt);
  ASSERT_TRUE(connect());

  LinkState st = links.state();
  EXPECT_TRUE(st.exists);
  EXPECT_TRUE(st.ready);
  EXPECT_FALSE(st.congested);

  // File control and its chunk share the media channel, in order, with the
  // media and probe messages after them.
  const std::string begin = R"({"t":"file.begin","id":"12345678"})";
  Bytes chunk(49159, 3), media(20000, 5), probe(1200, 9);
  EXPECT_TRUE(links.sendFileText(begin));
  EXPECT_TRUE(links.sendFileBinary(chunk));
  EXPECT_EQ(links.sendMedia(media, true, 777777), LinkSend::sent);
  EXPECT_EQ(links.mediaBudget(), 777777u);
  EXPECT_EQ(lanes->active()->qBudget.load(), 777777u);
  EXPECT_EQ(links.sendMedia(media, false, 0), LinkSend::sent);
  EXPECT_EQ(links.mediaBudget(), 777777u);  // no budget given: kept
  EXPECT_TRUE(links.sendProbe(probe));
  // Control replies go on the control channel.
  const std::string pong = R"({"t":"pong","ts":1})";
  EXPECT_TRUE(links.sendText(pong));

  ASSERT_TRUE(waitUntil([&] { return v.zpIn.binaryCount() >= 4 && v.zpcIn.textCount() >= 1; }));
  {
    std::lock_guard<std::mutex> l(v.zpIn.mu);
    EXPECT_EQ(v.zpIn.texts, std::vector<std::string>{begin});
    ASSERT_EQ(v.zpIn.binaries.size(), 4u);
    EXPECT_EQ(v.zpIn.binaries[0], chunk);
    EXPECT_EQ(v.zpIn.binaries[1], media);
    EXPECT_EQ(v.zpIn.binaries[2], media);
    EXPECT_EQ(v.zpIn.binaries[3], probe);
  }
  {
    std::lock_guard<std::mutex> l(v.zpcIn.mu);
    EXPECT_EQ(v.zpcIn.texts, std::vector<std::string>{pong});
  }
  EXPECT_LT(links.buffered(), 1u << 20);

  links.closeAll();
  EXPECT_EQ(links.state().exists, false);
  EXPECT_FALSE(links.sendFileText(begin));
  EXPECT_FALSE(links.sendFileBinary(chunk));
  EXPECT_EQ(links.sendMedia(media, true, 0), LinkSend::noLink);
  EXPECT_FALSE(links.sendProbe(probe));
  EXPECT_FALSE(links.sendText(pong));
  EXPECT_EQ(links.buffered(), 0u);
  EXPECT_EQ(links.mediaBudget(), 0u);
}

}  // namespace
}  // namespace omb::host
