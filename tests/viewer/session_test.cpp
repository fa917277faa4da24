/*
 * Drives the viewer session against a scripted WebSocket relay on loopback and, where a peer link
 * is needed, against an in-memory link that the test controls. Session callbacks land in a
 * Recorder, whose mutex and condition variable let a test wait for events raised on other threads.
 * Some tests run a whole connection through Connect; others skip it and feed onSignal, onText or
 * onFrame directly, with a fake clock so that time-based results are exact. Callbacks point at
 * locals of the test, so a test closes the session, drops its reference and then watches a weak
 * pointer to see the last owner go.
 */
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/fragment.h"
#include "common/log.h"
#include "common/media.h"
#include "common/program_path.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/viewer/fake_relay.h"
#include "tests/viewer/media_fixtures.h"
#include "viewer/decode/canvas.h"
#include "viewer/session/session.h"
#include "viewer/session/ws_url.h"

using namespace omb;
using namespace omb::viewer;
using namespace std::chrono_literals;
using omb::test::eventually;
using omb::viewer::test::FakeRelay;

namespace {

constexpr const char* kCode = "AbCdEfGhJk";

// Records what the session reports to the window.
struct Recorder {
  // Guards the fields below, which the session's threads write through the callbacks. A predicate
  // given to waitUntil already runs under it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors, names, notices, files;
  int live = 0, closed = 0, ticks = 0;
  bool relay = false, direct = false;
  double cx = 0, cy = 0;

  // Builds callbacks that capture this Recorder by pointer, so it has to outlive every call the
  // session makes through them.
  SessionEvents events() {
    SessionEvents e;
    // Wraps a small update so that it runs under the lock and then wakes the waiters. The inner
    // lambda takes any number of arguments, so one wrapper fits live with none and cursor with
    // two.
    auto note = [this](auto fn) {
      return [this, fn](auto... a) {
        {
          std::lock_guard lk(mu);
          fn(a...);
        }
        // Notified after the lock's scope has ended, so a woken waiter does not block at once on a
        // mutex still held here.
        cv.notify_all();
      };
    };
    e.error = note([this](std::string t) { errors.push_back(t); });
    e.live = note([this] { ++live; });
    e.closed = note([this] { ++closed; });
    e.tickStats = note([this] { ++ticks; });
    e.hostName = note([this](std::string n) { names.push_back(n); });
    e.relay = note([this](bool on) { relay = on; });
    e.direct = note([this](bool on) { direct = on; });
    e.cursor = note([this](double x, double y) { cx = x, cy = y; });
    // Notices and file messages are kept by type alone; the tests check which callback a message
    // reached, not its contents.
    e.notice = note([this](Json m) { notices.push_back(msgType(m)); });
    e.fileMsg = note([this](Json m) { files.push_back(msgType(m)); });
    return e;
  }
  template <class P>
  bool waitUntil(P pred, std::chrono::milliseconds d = 10s) {
    // The predicate is tested before the first wait, so an event that came earlier is not missed.
    // It runs with mu held and must not lock it again; the result is false if it still fails when
    // the time is up.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, pred);
  }
};

// Waits until every thread of the session has let go of it.
void awaitGone(std::weak_ptr<Session> w) {
  // A fatal assertion in a helper returns from the helper alone: the failure is recorded, but the
  // calling test goes on.
  ASSERT_TRUE(eventually([&] { return w.expired(); }));
}

// A peer link that never connects by itself; the test drives it.
struct FakePeer : OfferPeer {
  // Guards the records and flags below, which both the session's threads and the test touch.
  std::mutex mu;
  // The session's callbacks, kept so that the test can raise link events by hand. Whatever they
  // capture lives as long as they stay here, which is why tests clear this field before waiting
  // for the session to go.
  PeerEvents ev;
  std::vector<std::string> remoteCands, sentControl, sentMedia;
  bool remote = false, ctrlOpen = false, medOpen = false, closed = false;
  // Read by both createControlChannel and hasControl, so the fake cannot report a failed creation
  // and still claim to have the channel.
  bool createControl = true;

  // Set-up calls of this fake return an error text, and an empty string means success.
  std::string createMediaChannel() override { return {}; }
  std::string createControlChannel() override {
    return createControl ? std::string() : std::string("no sctp");
  }
  // Raises the gathering callbacks synchronously, before it returns, so the candidates reach the
  // session ahead of any offer it can send.
  std::string createOffer() override {
    // Trickle one candidate and an empty one before the offer goes.
    ev.onCandidate(Json{{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                        {"sdpMid", "0"},
                        {"sdpMLineIndex", 0}});
    // The session must not forward this one; the offer test counts a single p2p.ice at the relay.
    ev.onCandidate(Json{{"candidate", ""}});
    ev.onGatheringDone();
    return {};
  }
  std::string localDescription() override { return "v=0 fake offer"; }
  std::string setRemoteAnswer(const std::string& sdp) override {
    // Fails before remote is set, so hasRemoteDescription stays false after a refused answer.
    if (sdp == "bad") return "parse error";
    std::lock_guard lk(mu);
    remote = true;
    return {};
  }
  bool hasRemoteDescription() override {
    std::lock_guard lk(mu);
    return remote;
  }
  std::string addRemoteCandidate(const Json& c) override {
    std::lock_guard lk(mu);
    remoteCands.push_back(strField(c, "candidate"));
    return {};
  }
  bool hasControl() override { return createControl; }
  bool controlOpen() override {
    std::lock_guard lk(mu);
    return ctrlOpen;
  }
  bool mediaOpen() override {
    std::lock_guard lk(mu);
    return medOpen;
  }
  // Files the text under the channel the session chose, which lets a test check both the routing
  // and the order of messages.
  std::string sendText(bool control, std::string_view text) override {
    std::lock_guard lk(mu);
    (control ? sentControl : sentMedia).emplace_back(text);
    return {};
  }
  std::string sendMediaBinary(ByteView) override { return {}; }
  std::uint64_t mediaBuffered() override { return 0; }
  void close() override {
    std::lock_guard lk(mu);
    closed = true;
  }
  // Control texts other than the ping timer's "ping" and "fb", which run on
  // their own clock and may land anywhere in the order.
  std::vector<std::string> control() {
    // Returns a filtered copy, so the caller can index it without holding the lock while pings
    // keep arriving.
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& m : sentControl)
      if (m.find(R"("t":"ping")") == std::string::npos && m.find(R"("t":"fb")") == std::string::npos)
        out.push_back(m);
    return out;
  }
};

// Settings that bring a session through its stages within a fraction of a second. No peerFactory
// is set, so peer set-up fails and the session goes to the relay unless a test installs its own.
SessionSettings fastSettings(const std::string& server) {
  SessionSettings s;
  s.server = server;
  // Discovery finds nothing and returns at once, so no test depends on a host in the local
  // network.
  s.discover = [](std::string_view, std::chrono::milliseconds) {
    return std::optional<std::string>();
  };
  s.pingEvery = 100ms;
  s.offerWait = 200ms;
  s.relayAfter = 300ms;
  s.dialTimeout = 5s;
  // Without H.264 the session announces jpeg, the codec that the exact video.cap strings below
  // expect.
  s.canH264 = [] { return false; };
  return s;
}

Bytes jpegFrame(int w, int h, std::int64_t ts) {
  Bytes jpeg = viewer::test::encodeJpeg(viewer::test::gradient(w, h), w, h, 85, TJSAMP_420);
  // The screen size sw by sh stays 1280x720 whatever the picture size, so a test can tell the two
  // apart: a 320x200 picture must still give scrW() == 1280.
  std::string hdr = "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
                    ",\"sw\":1280,\"sh\":720,\"ts\":" + std::to_string(ts) + "}";
  return buildMedia(kKindFrame, hdr, jpeg);
}

}  // namespace

// The table fixes the mapping: https becomes wss, http or no scheme becomes ws, ws and wss stay,
// and trailing slashes go before the path is added. "auto" gets no special treatment here and ends
// up as a host name.
TEST(ViewerSession, WsURLPointsAtTheViewerEndpointOfTheServer) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://10.0.0.5:8443/", "wss://10.0.0.5:8443/ws/viewer"},
      {"10.0.0.5:8090", "ws://10.0.0.5:8090/ws/viewer"},
      {"http://relay.example:8090//", "ws://relay.example:8090/ws/viewer"},
      {"ws://h:1", "ws://h:1/ws/viewer"},
      {"wss://h", "wss://h/ws/viewer"},
      {"auto", "ws://auto/ws/viewer"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsURL(c.in), c.want) << c.in;
}

// Real WebSocket on loopback; run inside scripts/netns.sh.
TEST(ViewerSession, RelayModeCarriesMediaIntoCanvas) {
  Bytes whole = jpegFrame(64, 48, 1000);
  Bytes big = jpegFrame(320, 200, 1000);
  auto frags = fragmentMessage(big, 7, 4000);
  // Guards the set-up: if the picture fitted into one part, the test would pass without
  // reassembling anything.
  ASSERT_GT(frags.size(), 1u);
  FakeRelay relay([&](FakeRelay::Conn& c, const Json& m) {
    std::string t = msgType(m);
    if (t == "join") c.text(R"({"t":"join.ok","name":"办公室","version":"1.2.3"})");
    // Media follows relay.on on the same socket, so the session has already been told of relay
    // mode when the first picture comes in.
    if (t == "relay.req") {
      c.text(R"({"t":"relay.on"})");
      c.binary(whole);
      for (auto& f : frags) c.binary(f);
      c.text(R"({"t":"stat","fps":25,"kbps":900,"w":320,"h":200})");
    }
  });
  Canvas canvas;
  FrameDecoder decoder(canvas, {});
  Recorder rec;
  logClearRecent();
  auto s = Session::create(kCode, fastSettings(relay.url()), rec.events(), &decoder);
  std::weak_ptr<Session> weak = s;
  s->Connect();
  ASSERT_TRUE(relay.waitFor("relay.req"));
  EXPECT_EQ(relay.path(), "/ws/viewer");
  auto first = relay.received().front();
  // Compares the whole object, so an extra field in join would fail here too.
  EXPECT_EQ(first, (Json{{"t", "join"}, {"id", kCode}}));
  // No WebRTC here: the failed peer set-up asks for the relay at once.
  EXPECT_TRUE(logContains("创建 PeerConnection 失败"));
  EXPECT_TRUE(logContains("已找到被控端 办公室（v1.2.3），开始打洞"));

  EXPECT_TRUE(eventually([&] { return decoder.frames() >= 2; }));
  // The exact count shows that the fragmented picture counts as one frame, not one per part.
  EXPECT_EQ(decoder.frames(), 2u);
  {
    std::lock_guard lk(canvas.mu);
    EXPECT_EQ(canvas.width, 320);
    EXPECT_EQ(canvas.height, 200);
  }
  EXPECT_EQ(s->scrW(), 1280);
  // A lower bound, because the fragments carry headers on top of the two messages.
  EXPECT_GE(s->bytes(), whole.size() + big.size());
  EXPECT_TRUE(s->relayMode());
  EXPECT_TRUE(rec.waitUntil([&] { return rec.relay && !rec.names.empty(); }));
  EXPECT_EQ(rec.names.front(), "办公室");
  // The media channel never opened: the relay brings the remote view up,
  // and the viewer's codec, controls and priority go over the WebSocket.
  EXPECT_TRUE(rec.waitUntil([&] { return rec.live == 1; }));
  EXPECT_TRUE(logContains("已切换为服务器中转（P2P 未连通）"));
  EXPECT_TRUE(logContains("经服务器中转，开始接收画面"));
  EXPECT_TRUE(relay.waitFor("video.cap"));
  EXPECT_TRUE(relay.waitFor("ctrl"));
  EXPECT_TRUE(relay.waitFor("prio"));
  EXPECT_EQ(s->state(), 3);
  EXPECT_FALSE(s->direct());
  EXPECT_TRUE(rec.waitUntil([&] { return rec.relay; }));

  // Control messages now travel over the WebSocket, pings included.
  s->sendRaw(R"({"t":"refresh"})");
  EXPECT_TRUE(relay.waitFor("refresh"));
  EXPECT_TRUE(relay.waitFor("fb", 2));
  EXPECT_TRUE(relay.waitFor("ping", 5));
  EXPECT_TRUE(rec.waitUntil([&] { return rec.ticks >= 5; }));
  EXPECT_TRUE(eventually([] { return logContains("链路：rtt="); }));
  EXPECT_TRUE(logContains("直连=false 中转=true"));

  // A link that opens later takes the media over without a second live.
  s->onMediaOpen();
  EXPECT_TRUE(s->direct());
  EXPECT_TRUE(rec.waitUntil([&] { return rec.direct; }));
  EXPECT_EQ(rec.live, 1);
  EXPECT_TRUE(logContains("媒体通道已打开，改走直连"));

  s->Close();
  // A repeated Close has to be harmless: closed is expected once, both right after and when all
  // threads have let go.
  s->Close();
  EXPECT_TRUE(relay.waitFor("leave"));
  EXPECT_TRUE(relay.waitDisconnect());
  EXPECT_TRUE(rec.waitUntil([&] { return rec.closed == 1; }));
  EXPECT_EQ(s->state(), 4);
  s.reset();
  awaitGone(weak);
  // Checked again after the last owner is gone, when a late second report could no longer slip
  // past.
  EXPECT_EQ(rec.closed, 1);
  EXPECT_TRUE(rec.errors.empty());
}

// The host's own msg reaches the user unchanged, and a join.err without one still raises an error,
// with empty text. host.lost and kicked share one fixed text. In every row the session reports one
// error, closes once and still sends leave.
TEST(ViewerSession, JoinErrorAndHostLostEndTheSession) {
  struct Case {
    const char* reply;
    std::string wantError;
  } cases[] = {
      {R"({"t":"join.err","msg":"连接码不存在"})", "连接码不存在"},
      {R"({"t":"join.err"})", ""},
      {R"({"t":"host.lost"})", "对方已断开连接"},
      {R"({"t":"kicked"})", "对方已断开连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeRelay relay([&](FakeRelay::Conn& conn, const Json& m) {
      if (msgType(m) == "join") conn.text(c.reply);
    });
    Recorder rec;
    auto s = Session::create(kCode, fastSettings(relay.url()), rec.events(), nullptr);
    std::weak_ptr<Session> weak = s;
    s->Connect();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.closed == 1; }));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], c.wantError);
    EXPECT_TRUE(relay.waitFor("leave"));
    EXPECT_EQ(s->state(), 4);
    s.reset();
    awaitGone(weak);
  }
}

TEST(ViewerSession, DialFailuresEndTheSessionWithTheirHint) {
  struct Case {
    std::string server;
    std::string wantPrefix;
  } cases[] = {
      // Automatic mode without a host: the long hint.
      {"http://127.0.0.1:1", "没找到被控端：请确认两台电脑在同一网络、被控端已打开。"},
      {"http://127.0.0.2:1", "无法连接服务器："},
      {"wss://127.0.0.2:1", "无法连接服务器："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Recorder rec;
    // Cleared for each row, so the dial line found below cannot come from an earlier one.
    logClearRecent();
    auto s = Session::create(kCode, fastSettings(c.server), rec.events(), nullptr);
    std::weak_ptr<Session> weak = s;
    s->Connect();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.closed == 1; }));
    ASSERT_EQ(rec.errors.size(), 1u);
    // Compares the start alone, so the detail after it may differ between systems.
    EXPECT_TRUE(rec.errors[0].starts_with(c.wantPrefix)) << rec.errors[0];
    EXPECT_TRUE(logContains("连接 ws"));
    s.reset();
    awaitGone(weak);
  }
}

TEST(ViewerSession, CloseDuringTheHandshakeEndsAtOnceWithoutAnError) {
  // A listener that never answers the handshake.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back for the URL. The TCP connection
  // succeeds, but nothing here reads or answers the upgrade request.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
  std::string server = "http://127.0.0.2:" + std::to_string(silent.local_endpoint().port());
  Recorder rec;
  auto st = fastSettings(server);
  st.dialTimeout = 1h;  // ending only when Close cuts the dial short
  auto s = Session::create(kCode, st, rec.events(), nullptr);
  std::weak_ptr<Session> weak = s;
  s->Connect();
  // The session is mid-dial once its connection is accepted.
  boost::asio::ip::tcp::socket peer(io);
  bool accepted = false;
  silent.async_accept(peer, [&](boost::system::error_code ec) { accepted = !ec; });
  // Returns as soon as the accept handler has run, because no other work is queued; the 20 seconds
  // are just the upper limit.
  io.run_for(20s);
  ASSERT_TRUE(accepted);
  s->Close();
  s.reset();
  awaitGone(weak);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.closed, 1);
}

TEST(ViewerSession, OfferGoesAfterTrickledCandidatesAndRelayIsAskedWhenP2PStalls) {
  // The factory runs later, inside the session, so the peer it makes comes back to the test
  // through this shared slot.
  auto peerHolder = std::make_shared<std::shared_ptr<FakePeer>>();
  FakeRelay relay([&](FakeRelay::Conn& c, const Json& m) {
    std::string t = msgType(m);
    if (t == "join") {
      c.text(R"({"t":"join.ok","name":"pc"})");
    } else if (t == "p2p.offer") {
      // Early candidates, then the answer: applied in arrival order.
      c.text(R"({"t":"p2p.ice","candidate":{"candidate":"candidate:a","sdpMid":"0","sdpMLineIndex":0}})");
      c.text(R"({"t":"p2p.ice","candidate":{"candidate":"candidate:b"}})");
      // A candidate that is not an object has to be skipped without disturbing the ones around it:
      // a, b and c are expected, and nothing else.
      c.text(R"({"t":"p2p.ice","candidate":"not an object"})");
      c.text(R"({"t":"p2p.answer","sdp":"v=0 answer"})");
      c.text(R"({"t":"p2p.ice","candidate":{"candidate":"candidate:c"}})");
    }
  });
  auto st = fastSettings(relay.url());
  st.peerFactory = [peerHolder](const IceServers&, PeerEvents ev, std::string&) {
    auto p = std::make_shared<FakePeer>();
    p->ev = std::move(ev);
    *peerHolder = p;
    return std::shared_ptr<OfferPeer>(p);
  };
  Recorder rec;
  logClearRecent();
  auto s = Session::create(kCode, st, rec.events(), nullptr);
  std::weak_ptr<Session> weak = s;
  s->Connect();
  // The fake link never reports an open channel, so relayAfter runs out and the session asks for
  // the relay. By then join, the candidate and the offer have been recorded.
  ASSERT_TRUE(relay.waitFor("relay.req"));
  auto types = relay.types();
  // Gives the index of the first match, or the list's size when there is none, so a missing
  // message fails the comparisons below instead of passing them.
  auto pos = [&](const std::string& t) {
    return std::find(types.begin(), types.end(), t) - types.begin();
  };
  EXPECT_LT(pos("p2p.ice"), pos("p2p.offer"));  // trickled before the offer
  EXPECT_LT(pos("p2p.offer"), pos("relay.req"));
  for (auto& m : relay.received()) {
    if (msgType(m) == "p2p.ice") {
      EXPECT_EQ(m["id"], "0");
      EXPECT_EQ(m["candidate"]["sdpMLineIndex"], 0);
    }
    if (msgType(m) == "p2p.offer") {
      EXPECT_EQ(m["sdp"], "v=0 fake offer");
      EXPECT_EQ(m["id"], "0");
    }
  }
  int ices = 0;
  for (auto& t : types) ices += t == "p2p.ice";
  EXPECT_EQ(ices, 1);  // the empty candidate is not sent
  EXPECT_TRUE(logContains("已发送 offer"));
  // The log wording is fixed: the wait in this test was the 300 ms of relayAfter.
  EXPECT_TRUE(logContains("P2P 15 秒未连通，请求服务器中转"));
  auto peer = *peerHolder;
  ASSERT_TRUE(peer);
  // relay.req says nothing about how far the relay's replies have been processed, so the
  // candidates need a wait of their own.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(peer->mu);
    return peer->remoteCands.size() >= 3;
  }));
  {
    std::lock_guard lk(peer->mu);
    // a and b came before the answer and c after it, yet the peer must get all three in order of
    // arrival.
    EXPECT_EQ(peer->remoteCands, (std::vector<std::string>{"candidate:a", "candidate:b",
                                                           "candidate:c"}));
  }

  // The media channel opens: remote view, then video.cap, ctrl and prio on
  // the control channel; a second open changes nothing.
  {
    std::lock_guard lk(peer->mu);
    // The flags change before the callback is raised, so a session that asks controlOpen() or
    // mediaOpen() during it sees open channels.
    peer->ctrlOpen = peer->medOpen = true;
  }
  peer->ev.onMediaOpen();
  peer->ev.onMediaOpen();
  ASSERT_TRUE(rec.waitUntil([&] { return rec.live == 1; }));
  auto sent = peer->control();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"codec":"jpeg","t":"video.cap"})");
  // Exact text works because the keys are written in alphabetical order. The values are the
  // defaults a viewer sends when nothing was chosen.
  EXPECT_EQ(sent[1], R"({"fps":30,"png":true,"pref":"balanced","quality":75,"scale":100,"t":"ctrl"})");
  EXPECT_EQ(sent[2], R"({"on":true,"t":"prio"})");
  EXPECT_EQ(s->state(), 3);
  EXPECT_TRUE(s->direct());
  peer->ev.onState("connected");  // never moves back from media open
  EXPECT_EQ(s->state(), 3);
  // A failed link ends direct mode even though the state had reached media open.
  peer->ev.onState("failed");
  EXPECT_FALSE(s->direct());

  s->Close();
  ASSERT_TRUE(rec.waitUntil([&] { return rec.closed == 1; }));
  {
    std::lock_guard lk(peer->mu);
    EXPECT_TRUE(peer->closed);
  }
  s.reset();
  // The fake outlives the session through peerHolder. If its callbacks hold the session, the weak
  // pointer cannot expire until they are cleared.
  peer->ev = {};
  awaitGone(weak);
  EXPECT_EQ(rec.live, 1);
}

// A TURN entry is passed on when its URL has the turn scheme; a join without one, or with an http
// URL, leaves the list empty. The configured STUN servers go through unchanged in each case.
TEST(ViewerSession, TurnServerOfTheJoinGoesToThePeerConnection) {
  struct Case {
    std::string joinOk;
    bool turn;
  };
  const Case cases[] = {
      {R"({"t":"join.ok","name":"pc","turn":{"credential":"c/+=","url":"turn:127.0.0.1:3478","username":"9:x"}})",
       true},
      {R"({"t":"join.ok","name":"pc"})", false},
      {R"({"t":"join.ok","name":"pc","turn":{"credential":"c","url":"http://127.0.0.1","username":"9:x"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joinOk);
    FakeRelay relay([&](FakeRelay::Conn& conn, const Json& m) {
      if (msgType(m) == "join") conn.text(c.joinOk);
    });
    auto st = fastSettings(relay.url());
    st.stunServers = {"stun:127.0.0.1:3478"};
    // Shared with the factory by value, so both objects stay valid for as long as the session
    // keeps its settings.
    auto seen = std::make_shared<std::optional<IceServers>>();
    auto mu = std::make_shared<std::mutex>();
    st.peerFactory = [seen, mu](const IceServers& servers, PeerEvents, std::string& err) {
      std::lock_guard lk(*mu);
      *seen = servers;
      // An error with a null peer ends peer set-up here; the test needs nothing beyond the server
      // list.
      err = "test: no peer";
      return std::shared_ptr<OfferPeer>();
    };
    Recorder rec;
    logClearRecent();
    auto s = Session::create(kCode, st, rec.events(), nullptr);
    s->Connect();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(*mu);
      return seen->has_value();
    }));
    {
      std::lock_guard lk(*mu);
      EXPECT_EQ((*seen)->stun, st.stunServers);
      ASSERT_EQ((*seen)->turn.size(), c.turn ? 1u : 0u);
      if (c.turn) {
        EXPECT_EQ((*seen)->turn[0].url, "turn:127.0.0.1:3478");
        EXPECT_EQ((*seen)->turn[0].username, "9:x");
        EXPECT_EQ((*seen)->turn[0].credential, "c/+=");
      }
    }
    EXPECT_EQ(logContains(R"(信令服务器提供 TURN 中继 "turn:127.0.0.1:3478")"), c.turn);
    // The TURN URL may be logged, but its credential must not show up in any line.
    for (const auto& l : logRecent()) EXPECT_EQ(l.find("c/+="), std::string::npos) << l;
    s->Close();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.closed == 1; }));
  }
}

TEST(ViewerSession, SignalsUpdateMeasurements) {
  omb::test::FakeClock fakeClock{1'000'000};
  std::atomic<std::int64_t>& clock = fakeClock.now;
  // Connect is not called, so this address is not dialled and the signals below are the session's
  // sole input.
  SessionSettings st = fastSettings("http://10.0.0.1:1");
  st.clock = &fakeClock;
  Recorder rec;
  auto s = Session::create(kCode, st, rec.events(), nullptr);
  logClearRecent();

  // pong before any ping: ignored.
  s->onSignal({{"t", "pong"}, {"ts", 999'900}});
  EXPECT_EQ(s->rttMs(), 0);
  s->onText(R"({"t":"ping"})");  // unknown to us: ignored
  s->onText("not json");
  s->onText(R"([1,2])");
  // Nesting this deep must be refused, not followed level by level until the stack runs out.
  s->onText(R"({"t":"stat","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  s->sendRaw("x");  // no path: dropped

  // The latency is 1,000,000 - 999,970 = 30 ms. The log rounds the cursor to (100,201), while the
  // callback gets the unrounded 100.4, which is why cx > 100 holds.
  s->onSignal({{"t", "input.ack"}, {"it", 999'970}, {"cx", 100.4}, {"cy", 200.6}});
  EXPECT_EQ(s->inputMs(), 30);
  EXPECT_TRUE(rec.waitUntil([&] { return rec.cx > 100; }));
  EXPECT_TRUE(logContains("input.ack：注入完成 远端光标=(100,201)"));
  // An age of 10,000 ms is too old to count as latency, but the cursor position is still reported.
  s->onSignal({{"t", "input.ack"}, {"it", 990'000}, {"cx", -1}});  // 10 s: latency kept
  EXPECT_EQ(s->inputMs(), 30);
  EXPECT_TRUE(rec.waitUntil([&] { return rec.cx < 0; }));

  s->onSignal({{"t", "agent.screen"}, {"w", 2560}, {"h", 0}});
  EXPECT_EQ(s->scrW(), 2560);
  EXPECT_EQ(s->scrH(), 0);
  s->onSignal({{"t", "p2p.ready"}});
  EXPECT_TRUE(s->direct());
  s->onSignal({{"t", "p2p.fallback"}});
  EXPECT_FALSE(s->direct());
  s->onSignal({{"t", "relay.on"}});
  EXPECT_TRUE(s->relayMode());
  s->onSignal({{"t", "relay.off"}});
  EXPECT_FALSE(s->relayMode());
  // The first two types go to the notice callback, the last two to the file callback.
  s->onSignal({{"t", "toast"}, {"msg", "hi"}});
  s->onSignal({{"t", "session.locked"}});
  s->onSignal({{"t", "file.list"}});
  s->onSignal({{"t", "clip.image"}});
  EXPECT_TRUE(rec.waitUntil([&] { return rec.notices.size() == 2 && rec.files.size() == 2; }));

  // Lag: relative to the best delay seen, limited to 0..60000.
  s->noteFrameTS(0);
  EXPECT_EQ(s->lagMs(), 0);
  s->noteFrameTS(clock - 50);  // d = 50, the base
  EXPECT_EQ(s->lagMs(), 0);
  // 80 ms of delay less the base of 50 gives 30.
  s->noteFrameTS(clock - 80);
  EXPECT_EQ(s->lagMs(), 30);
  // 500,000 - 50 is far above the limit, so the lag is cut to 60,000.
  s->noteFrameTS(clock - 500'000);
  EXPECT_EQ(s->lagMs(), 60000);
  s->noteFrameTS(clock - 20);  // a new best
  EXPECT_EQ(s->lagMs(), 0);

  // Refused texts: one line now, the rest counted into the next a second later.
  EXPECT_TRUE(logContains("被控端消息无法解析（过大、嵌套过深或格式错误），已丢弃 1 条"));
  // Four texts are refused in all: "not json", the array, the deep nesting and the lone brace. The
  // first is logged at once, and the other three share the next line when a second has passed.
  fakeClock.advance(1000);
  s->onText("{");
  EXPECT_TRUE(logContains("被控端消息无法解析（过大、嵌套过深或格式错误），已丢弃 3 条"));

  // Early candidates beyond 512 are lost.
  for (int i = 0; i < 513; ++i)
    s->onSignal({{"t", "p2p.ice"}, {"candidate", {{"candidate", "candidate:" + std::to_string(i)}}}});
  // With no peer link the candidates have to wait, and the 513th finds the queue full.
  EXPECT_EQ(s->pendingCandidates(), 512u);
}

TEST(ViewerSession, PongRoundTripCountsOnlyRecentPastPings) {
  omb::test::FakeClock fakeClock{2'000'000};
  std::atomic<std::int64_t>& clock = fakeClock.now;
  Recorder rec;
  // A pong counts only after a ping went out, so let the ping loop of a
  // connected session run once.
  FakeRelay relay(nullptr);
  auto st2 = fastSettings(relay.url());
  st2.clock = &fakeClock;
  st2.pingEvery = 20ms;
  auto live = Session::create(kCode, st2, rec.events(), nullptr);
  std::weak_ptr<Session> weak = live;
  live->Connect();
  ASSERT_TRUE(relay.waitFor("join"));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ticks >= 1; }));
  // The rows share one session and their order matters: a rejected pong keeps the 42 of the first
  // row. The limits are exact, as 9,999 ms counts, 10,000 does not, and a pong stamped with the
  // current time gives 0.
  struct Case {
    std::int64_t ts;
    int want;
  } cases[] = {
      {clock - 42, 42},     {clock + 5, 42},  // future: unchanged
      {clock - 10000, 42},                    // 10 s old: unchanged
      {clock - 9999, 9999}, {clock, 0},
  };
  for (const auto& c : cases) {
    live->onSignal({{"t", "pong"}, {"ts", c.ts}});
    EXPECT_EQ(live->rttMs(), c.want) << c.ts;
  }
  live->Close();
  live.reset();
  awaitGone(weak);
}

TEST(ViewerSession, FragmentsReassembleThroughTheSession) {
  Canvas canvas;
  std::mutex mu;
  std::vector<std::string> delivered;
  // File chunks serve as the payload because the decoder passes them to this callback, so a
  // completed message can be told by its id without decoding a picture.
  FrameDecoder decoder(canvas, {.onFileChunk = [&](ByteView m) {
                                  auto c = parseFileChunk(m);
                                  std::lock_guard lk(mu);
                                  delivered.push_back(c ? c->id : "?");
                                }});
  Recorder rec;
  auto s = Session::create(kCode, fastSettings("http://10.0.0.1:1"), rec.events(), &decoder);
  auto chunk = [](const std::string& id) { return buildFileChunk(id, Bytes(300, 7)); };
  auto parts = [&](const std::string& id, std::uint32_t msgId) {
    return fragmentMessage(chunk(id), msgId, 100);  // 4 parts
  };

  // Duplicates are ignored; the message completes once.
  auto a = parts("a", 1);
  // The part numbers below are hard-coded, so the split must really give four.
  ASSERT_EQ(a.size(), 4u);
  s->onFrame(a[0]);
  s->onFrame(a[0]);
  s->onFrame(a[2]);
  s->onFrame(a[1]);
  s->onFrame(a[3]);
  // Arrives after the message is complete; a single part must not deliver "a" a second time.
  s->onFrame(a[3]);
  // A part whose count differs from the first part's is dropped.
  auto b = parts("b", 2);
  auto b5 = fragmentMessage(chunk("b"), 2, 80);  // 5 parts, same id
  s->onFrame(b[0]);
  // Has the same message id and a valid index, so if accepted it would fill slot 1 with bytes cut
  // at 80 instead of 100.
  s->onFrame(b5[1]);
  for (std::size_t i = 1; i < b.size(); ++i) s->onFrame(b[i]);
  // Malformed fragments: too short, count 0, index >= count, 1 byte.
  s->onFrame(Bytes{0xFE, 0, 0, 0, 3, 0, 0, 0});
  s->onFrame(Bytes{0xFE, 0, 0, 0, 3, 0, 0, 0, 0, 1});
  // Index 2 with a count of 2: the highest valid index would be 1.
  s->onFrame(Bytes{0xFE, 0, 0, 0, 3, 0, 2, 0, 2, 1});
  s->onFrame(Bytes{0xFE});
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(delivered, (std::vector<std::string>{"a", "b"}));
    delivered.clear();
  }

  // Ten interleaved incomplete messages: the first is dropped when the tenth
  // begins; the others still complete.
  std::vector<std::vector<Bytes>> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(parts("m" + std::to_string(i), 100 + i));
  // Sends the first part of every message, so nine are open when the tenth arrives and the oldest,
  // m0, has to make room.
  for (auto& m : ten) s->onFrame(m[0]);
  for (std::size_t i = 1; i < ten.size(); ++i)
    for (std::size_t k = 1; k < ten[i].size(); ++k) s->onFrame(ten[i][k]);
  // The rest of the evicted one starts afresh and cannot complete.
  for (std::size_t k = 1; k < ten[0].size(); ++k) s->onFrame(ten[0][k]);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(delivered.size(), 9u);
    EXPECT_EQ(delivered.front(), "m1");
    EXPECT_EQ(delivered.back(), "m9");
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "m0"), 0);
  }
  EXPECT_GT(s->bytes(), 0u);

  // Parts that add up to more than the 64 MiB message limit are refused.
  Bytes huge = buildFileChunk("huge", Bytes(66u << 20, 1));
  // The message is split into two parts: the first 34 MiB fit, and the second takes the sum past
  // 66 MiB, so nothing may be delivered after m9.
  for (auto& f : fragmentMessage(huge, 500, 34u << 20)) s->onFrame(f);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(delivered.back(), "m9");
  }
}

TEST(ViewerSession, KeyRequestsAreThrottledAndJpegFallbackIsOnce) {
  omb::test::FakeClock fakeClock{5'000'000};
  std::atomic<std::int64_t>& clock = fakeClock.now;
  auto st = fastSettings("http://10.0.0.1:1");
  st.clock = &fakeClock;
  auto peerHolder = std::make_shared<std::shared_ptr<FakePeer>>();
  st.peerFactory = [peerHolder](const IceServers&, PeerEvents ev, std::string&) {
    auto p = std::make_shared<FakePeer>();
    p->ev = std::move(ev);
    // The control channel counts as open from the start, so messages are recorded without bringing
    // up media first.
    p->ctrlOpen = true;
    *peerHolder = p;
    return std::shared_ptr<OfferPeer>(p);
  };
  st.offerWait = 0ms;
  Canvas canvas;
  FrameDecoder decoder(canvas, {.ffmpegPath = [] { return std::string(); }});
  Recorder rec;
  auto s = Session::create(kCode, st, rec.events(), &decoder);
  // Runs peer set-up on the test's own thread, so the holder is filled when the call returns.
  s->onSignal({{"t", "join.ok"}});  // creates the (fake) peer link
  auto peer = *peerHolder;
  ASSERT_TRUE(peer);

  Bytes unit = buildMedia(kKindH264, R"({"w":64,"h":48,"key":0,"ts":1})", Bytes{0, 0, 0, 1, 9});
  logClearRecent();
  s->onFrame(unit);
  s->onFrame(unit);
  auto sent = peer->control();
  // One message for two units: the fallback to jpeg is sent once, and the non-key unit does not
  // add a refresh.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"codec":"jpeg","t":"video.cap"})");
  EXPECT_TRUE(logContains("启动 H.264 解码器失败: 找不到 " + exeFileName("ffmpeg")));
  EXPECT_TRUE(decoder.jpegFallback());

  s->requestKey();
  s->requestKey();
  // The first request goes out and the second, at the same time, is dropped. At 1,499 ms the third
  // is still too early; one more millisecond makes 1,500 and the fourth is sent. Two refreshes and
  // the earlier video.cap make three texts.
  clock += 1499;
  s->requestKey();
  clock += 1;
  s->requestKey();
  sent = peer->control();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], R"({"t":"refresh"})");
  EXPECT_EQ(sent[2], R"({"t":"refresh"})");
  s->Close();
  ASSERT_TRUE(rec.waitUntil([&] { return rec.closed == 1; }));
  std::weak_ptr<Session> weak = s;
  s.reset();
  peer->ev = {};
  awaitGone(weak);
}
