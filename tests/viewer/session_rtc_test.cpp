// The session with the real WebRTC stack on loopback: a fake relay that
// also plays the host's answering side. Run under scripts/netns.sh.
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/fragment.h"
#include "common/log.h"
#include "common/media.h"
#include "common/rtc/event_loop.h"
#include "common/rtc/peer_connection.h"
#include "tests/viewer/fake_relay.h"
#include "tests/viewer/media_fixtures.h"
#include "viewer/decode/canvas.h"
#include "viewer/session/session.h"

using namespace omb;
using namespace omb::viewer;
using namespace std::chrono_literals;

// GLib keeps a one-time allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libglib-2.0.so\n";
}

namespace {

bool waitUntil(const std::function<bool()>& pred, int ms = 30000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The host's side of the peer link: answers, records control texts, keeps
// the channels so the test can send media.
struct HostPeer {
  std::unique_ptr<rtc::PeerConnection> pc;
  std::mutex mu;
  std::vector<std::string> texts;
  std::shared_ptr<rtc::DataChannel> zp, zpc;
  std::atomic<bool> gathered{false};

  bool init() {
    rtc::PeerCallbacks cb;
    cb.onGatheringState = [this](rtc::GatheringState s) {
      if (s == rtc::GatheringState::Complete) gathered = true;
    };
    cb.onDataChannel = [this](std::shared_ptr<rtc::DataChannel> dc) {
      rtc::ChannelCallbacks ccb;
      ccb.onText = [this](std::string s) {
        std::lock_guard lk(mu);
        texts.push_back(std::move(s));
      };
      dc->setCallbacks(ccb);
      std::lock_guard lk(mu);
      (dc->label() == "zp" ? zp : zpc) = dc;
    };
    auto r = rtc::PeerConnection::create(rtc::PeerConfig{.events = std::make_shared<rtc::EventLoop>()}, cb);
    if (!r) return false;
    pc = std::move(*r);
    return true;
  }
  std::vector<std::string> received() {
    std::lock_guard lk(mu);
    return texts;
  }
  std::shared_ptr<rtc::DataChannel> media() {
    std::lock_guard lk(mu);
    return zp;
  }
};

}  // namespace

TEST(ViewerSessionRtc, OfferAnswerMediaChannelAndFrames) {
  HostPeer host;
  ASSERT_TRUE(host.init());
  viewer::test::FakeRelay relay([&](viewer::test::FakeRelay::Conn& c, const Json& m) {
    std::string t = msgType(m);
    if (t == "join") {
      c.text(R"({"t":"join.ok","name":"host","version":"0.1.0"})");
    } else if (t == "p2p.ice") {
      const Json& j = m["candidate"];
      rtc::IceCandidate cand;
      cand.candidate = strField(j, "candidate");
      if (j.contains("sdpMid")) cand.sdpMid = strField(j, "sdpMid");
      if (j.contains("sdpMLineIndex")) cand.sdpMLineIndex = std::uint16_t(numInt(j, "sdpMLineIndex"));
      (void)host.pc->addRemoteCandidate(cand);
    } else if (t == "p2p.offer") {
      if (!host.pc->setRemoteDescription(rtc::SdpType::Offer, strField(m, "sdp"))) return;
      auto ans = host.pc->createAnswer();
      if (!ans) return;
      if (!host.pc->setLocalDescription(rtc::SdpType::Answer, *ans)) return;
      // Answer with the host candidates inside rather than trickling them:
      // only this thread may write to the fake relay's socket.
      waitUntil([&] { return host.gathered.load(); }, 5000);
      c.text(encodeJSON(Json{{"t", "p2p.answer"}, {"sdp", host.pc->localDescription()}, {"id", "0"}})
                 .value());
    }
  });

  SessionSettings st;
  st.peerFactory = rtcPeerFactory(std::make_shared<rtc::EventLoop>());
  st.canH264 = [] { return false; };
  st.relayAfter = 60s;  // the direct path must come up by itself
  Canvas canvas;
  FrameDecoder decoder(canvas, {});
  std::atomic<int> live{0}, closed{0};
  SessionEvents ev;
  ev.live = [&] { ++live; };
  ev.closed = [&] { ++closed; };
  st.server = relay.url();
  st.discover = [](std::string_view, std::chrono::milliseconds) {
    return std::optional<std::string>();
  };
  logClearRecent();
  auto s = Session::create("AbCdEfGhJk", st, ev, &decoder);
  std::weak_ptr<Session> weak = s;
  s->Connect();

  ASSERT_TRUE(waitUntil([&] { return live.load() == 1; })) << "media channel did not open";
  EXPECT_EQ(s->state(), 3);
  EXPECT_TRUE(logContains("媒体通道已打开，开始接收画面"));
  EXPECT_TRUE(logContains("已发送 offer"));
  // video.cap, ctrl and prio reach the host over the control channel.
  // Pings may come first: the control channel can open before "zp".
  auto opening = [&] {
    std::vector<std::string> out;
    for (auto& t : host.received()) {
      std::string type = msgType(parseObject(t).value_or(Json::object()));
      if (type != "ping" && type != "fb") out.push_back(t);
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return opening().size() >= 3; }));
  auto texts = opening();
  EXPECT_EQ(texts[0], R"({"codec":"jpeg","t":"video.cap"})");
  EXPECT_EQ(msgType(*parseObject(texts[1])), "ctrl");
  EXPECT_EQ(texts[2], R"({"on":true,"t":"prio"})");

  // A whole frame and a fragmented one over "zp". The host hears of the
  // channel on its own event thread, possibly after the viewer saw it open.
  ASSERT_TRUE(waitUntil([&] { return host.media() != nullptr; }));
  auto zp = host.media();
  Bytes small = viewer::test::encodeJpeg(viewer::test::gradient(40, 30), 40, 30, 80, TJSAMP_420);
  EXPECT_TRUE(zp->sendBinary(buildMedia(kKindFrame, R"({"w":40,"h":30,"ts":1})", small)));
  Bytes big = viewer::test::encodeJpeg(viewer::test::gradient(400, 300), 400, 300, 95, TJSAMP_420);
  for (auto& f : fragmentMessage(buildMedia(kKindFrame, R"({"w":400,"h":300,"ts":2})", big), 9,
                                 8000))
    EXPECT_TRUE(zp->sendBinary(f));
  ASSERT_TRUE(waitUntil([&] { return decoder.frames() >= 2; }));
  {
    std::lock_guard lk(canvas.mu);
    EXPECT_EQ(canvas.width, 400);
    EXPECT_EQ(canvas.height, 300);
  }
  EXPECT_FALSE(s->relayMode());
  EXPECT_FALSE(relay.types().empty());
  for (auto& t : relay.types()) EXPECT_NE(t, "relay.req");

  s->Close();
  ASSERT_TRUE(waitUntil([&] { return closed.load() == 1; }));
  s.reset();
  ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
  host.pc->close();
}
