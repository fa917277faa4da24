// The dispatcher and session handlers, driven through a real WebSocket.
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"
#include "tests/host_core/agent_harness.h"

namespace omb::host::test {
namespace {

using namespace std::chrono_literals;

// Feeds protocol messages to an agent and checks its replies, its state, the counters of the fake
// modules and the log. Most messages travel from the fake server over the WebSocket to the agent's
// loop thread; h.sync() then waits for a pong on the fake link, after which the effects of earlier
// messages can be read. Some tests call onText() directly, which needs no connection. Lockouts and
// log limits follow h.clock, so a message must be handled before the clock is advanced. Recent log
// lines outlive a single step, so tests clear them before counting.
int countLog(std::string_view needle) {
  int n = 0;
  for (auto& l : logRecent())
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

TEST(Dispatch, AnnouncementsAfterConnect) {
  Harness h;
  // Set before start(), because the size and the session list are announced as soon as the agent
  // connects.
  h.mods->picture.size = {1920, 1080};
  h.fp.session->sessions = std::vector<SessionRecord>{{"2", ":0", "ann", "active"}};
  h.start();
  auto auth = h.srv.next("agent.auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, (Json{{"t", "agent.auth"}, {"id", "abcdEFGH23"}, {"version", "0.1.0"}}));
  auto hello = h.srv.next("agent.hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (Json{{"t", "agent.hello"}, {"name", "my pc"}, {"os", "TestOS"}, {"version", "0.1.0"},
                          {"w", 1920}, {"h", 1080}, {"id", "abcdEFGH23"}, {"sid", "3"},
                          {"session_name", "会话 3"}, {"user", "box\\ann"}}));
  auto sessions = h.srv.next("agent.sessions");
  ASSERT_TRUE(sessions);
  EXPECT_EQ((*sessions)["items"], (Json::array({Json{{"sid", "2"}, {"name", ":0"}, {"user", "ann"}, {"state", "active"}}})));
  // The name is form-encoded in the query: the space in "my pc" becomes a plus sign.
  EXPECT_EQ(h.srv.lastTarget(), "/ws/agent?id=abcdEFGH23&v=0.1.0&name=my+pc&sid=3");
  EXPECT_TRUE(h.status().online);
}

TEST(Dispatch, NoCapturerAndNoSessionList) {
  Harness h;
  h.start();
  auto hello = h.srv.next("agent.hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["w"], 0);
  EXPECT_EQ((*hello)["h"], 0);
  auto sessions = h.srv.next("agent.sessions");
  ASSERT_TRUE(sessions);
  // A platform without a session list sends null, which differs from an empty array.
  EXPECT_TRUE((*sessions)["items"].is_null());
}

TEST(Dispatch, PingPongAndBadInput) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  // The first seven are not objects with a text `t`. The last two are, but carry fields of the
  // wrong type or a number far beyond any integer.
  for (const char* bad : {"not json", "[1,2]", "{\"x\":1}", "{\"t\":5}", "", "{\"t\":\"ping\"", "\"str\"",
                          "{\"t\":\"ctrl\",\"fps\":\"x\",\"pref\":[1]}", "{\"t\":\"mouse\",\"it\":1e308}"})
    h.srv.send(bad);
  // Nested far past any message of the protocol: dropped, not parsed, copied
  // or echoed (it used to overflow the stack).
  h.srv.send(R"({"t":"ping","ts":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  // Also the proof that the connection and the loop survived everything sent above.
  h.srv.sendJSON(Json{{"t", "ping"}, {"ts", 123}});
  ASSERT_TRUE(h.link.waitFor("{\"t\":\"pong\",\"ts\":123}"));
  h.srv.sendJSON(Json{{"t", "ping"}});
  ASSERT_TRUE(h.link.waitFor("{\"t\":\"pong\",\"ts\":null}"));
  // Without a link, pong goes over the WebSocket only in relay mode.
  h.link.up = false;
  h.srv.sendJSON(Json{{"t", "ping"}, {"ts", 1}});
  EXPECT_TRUE(h.srv.quiet("pong", 500ms));
  h.srv.sendJSON(Json{{"t", "relay.on"}});
  h.srv.sendJSON(Json{{"t", "ping"}, {"ts", 2.5}});
  auto pong = h.srv.next("pong");
  ASSERT_TRUE(pong);
  // The timestamp is echoed as it came, fraction included.
  EXPECT_EQ((*pong)["ts"], 2.5);
}

// A flood of texts the parser refuses costs one log line a second, each
// carrying how many went since the last.
TEST(Dispatch, RefusedTextsAreLoggedOnceASecondWithACount) {
  Harness h;
  logClearRecent();
  const std::string deep = R"({"t":"ping","ts":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // Runs on this thread with the clock standing still, so the whole flood falls into one second.
  for (int i = 0; i < 50; ++i) h.agent->onText(deep, Origin::link);
  h.agent->onText("not json", Origin::link);
  EXPECT_EQ(countLog("控制端消息无法解析（过大、嵌套过深或格式错误），已丢弃 1 条"), 1);
  EXPECT_EQ(countLog("控制端消息无法解析"), 1);
  h.clock.advance(1000);
  h.agent->onText(deep, Origin::link);
  // The first text was logged at once as 1. The other 49 and "not json" were held back, and this
  // one makes 51.
  EXPECT_TRUE(logContains("控制端消息无法解析（过大、嵌套过深或格式错误），已丢弃 51 条"));
  EXPECT_EQ(countLog("控制端消息无法解析"), 2);
}

TEST(Dispatch, CtrlClampsAgainstPermissions) {
  Harness h;
  auto& abrResets = h.mods->picture.bitrateResets;
  auto& mods = h.mods->input.modifierReleases;
  auto& buttons = h.mods->input.buttonReleases;
  h.start();
  h.srv.sendJSON(Json{{"t", "session.grant"}, {"perm", {{"max_fps", 60}, {"max_scale", 90}, {"max_quality", 75}}}});
  // The cases build on each other, as the agent keeps its state between them. Out-of-range scale 0
  // and quality 101 end at the limits 90 and 75, not at the earlier 50 and 60, and an unknown
  // `pref` becomes "smooth". 24.9 is cut to 24. In the last case the wrongly typed and the absent
  // fields leave everything as it was.
  struct Case {
    Json msg;
    CtrlState want;
  } cases[] = {
      {{{"fps", 120}, {"scale", 50}, {"quality", 60}, {"pref", "fixres"}}, {60, 50, 60, "fixres"}},
      {{{"fps", 0}, {"scale", 0}, {"quality", 101}, {"pref", "ultra"}}, {60, 90, 75, "smooth"}},
      {{{"fps", 24.9}, {"scale", 100}, {"quality", -3}, {"pref", "turbo"}}, {24, 90, 75, "turbo"}},
      {{{"fps", "30"}, {"pref", 5}}, {24, 90, 75, "turbo"}},
  };
  for (auto& c : cases) {
    Json m = c.msg;
    m["t"] = "ctrl";
    h.srv.sendJSON(m);
    // Needed before getCtrl(), which would otherwise race with the thread handling the message.
    ASSERT_TRUE(h.sync());
    auto got = h.agent->getCtrl();
    EXPECT_EQ(got.FPS, c.want.FPS) << m;
    EXPECT_EQ(got.Scale, c.want.Scale) << m;
    EXPECT_EQ(got.Quality, c.want.Quality) << m;
    EXPECT_EQ(got.Pref, c.want.Pref) << m;
    EXPECT_TRUE(h.status().fullFrameWanted);
  }
  EXPECT_GE(abrResets, 4);
  EXPECT_GE(mods, 4);
  // Held buttons are let go exactly once per ctrl message, whether or not its values changed
  // anything.
  EXPECT_EQ(buttons, 4);

  logClearRecent();
  // `keep_discon` is already off, so this is no change and logs nothing. Flags may come as
  // numbers: 1 counts as true.
  h.srv.sendJSON(Json{{"t", "ctrl"}, {"keep_discon", false}, {"png", 1}});
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(countLog("断连保画面"), 0);
  EXPECT_TRUE(h.status().clientPNG);
  h.srv.sendJSON(Json{{"t", "ctrl"}, {"keep_discon", 1}});
  ASSERT_TRUE(h.sync());
  EXPECT_TRUE(logContains("断连保画面：开（已写入 config.json）"));
  EXPECT_TRUE(h.status().keepDiscon);
  // Read back from the file, since the status alone would not show that the setting was stored.
  auto saved = loadConfig((h.dir / "config.json").string(), LoadContext{"", "", nullptr});
  EXPECT_TRUE(saved.cfg.keepDiscon);
  h.srv.sendJSON(Json{{"t", "ctrl"}, {"keep_discon", true}});
  ASSERT_TRUE(h.sync());
  // Still the single line from switching it on: repeating the same value is not logged again.
  EXPECT_EQ(countLog("断连保画面"), 1);
}

TEST(Dispatch, PrioLogsAtMostEveryTwoSeconds) {
  Harness h;
  auto& restores = h.mods->picture.focusRestores;
  h.start();
  logClearRecent();
  h.srv.sendJSON(Json{{"t", "prio"}, {"on", false}});
  ASSERT_TRUE(h.sync());
  // After the sync, so the first message has been handled at the earlier time.
  h.clock.advance(1000);
  h.srv.sendJSON(Json{{"t", "prio"}, {"on", 1}});
  h.srv.sendJSON(Json{{"t", "prio"}, {"on", true}});  // no change
  h.srv.sendJSON(Json{{"t", "prio"}});                // absent
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(countLog("画面优先级：背景"), 1);
  // The switch back came 1000 ms after the last line, so it took effect without being logged.
  EXPECT_EQ(countLog("画面优先级：焦点"), 0);
  EXPECT_TRUE(h.status().focused);
  // Of the three messages only the real change to focus restores anything; the repeated and the
  // absent value do nothing.
  EXPECT_EQ(restores, 1);
  // Now 3500 ms after the last logged line, past the two-second limit.
  h.clock.advance(2500);
  h.srv.sendJSON(Json{{"t", "prio"}, {"on", 0}});
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(countLog("画面优先级：背景"), 2);
  EXPECT_FALSE(h.status().focused);
}

TEST(Dispatch, InputAcksQueueAndOverflow) {
  Harness h;
  auto& mice = h.mods->input.mice;
  auto& keys = h.mods->input.keys;
  h.mods->input.pos = {5, 6};
  h.start();
  ASSERT_TRUE(h.srv.next("agent.sessions"));
  // ackLoop is not running yet: the queue fills and the excess is dropped.
  h.srv.sendJSON(Json{{"t", "mouse"}, {"act", "move"}, {"it", 0}});
  h.srv.sendJSON(Json{{"t", "mouse"}, {"act", "move"}});
  // Odd numbers go to the mouse and even ones to the keyboard, 20 each; the two moves above make
  // 22 mouse events. `it` is cut to a whole number, so 40.7 is stored as 40.
  for (int i = 1; i <= 40; i++) h.srv.sendJSON(Json{{"t", i % 2 ? "mouse" : "key"}, {"act", "down"}, {"btn", 0}, {"it", i + 0.7}});
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(mice, 22);
  EXPECT_EQ(keys, 20);
  // The queue holds 32 of the 40 acks. The moves with `it` 0 or none asked for no ack and do not
  // count here.
  EXPECT_EQ(h.status().ackDropped, 8u);
  EXPECT_EQ(h.status().lastInputIt, 40);
  h.agent->startBackground();
  // Numbers 1 to 32 arrive in order: when the queue is full the newest acks are dropped, not the
  // oldest. Input itself was still delivered, as the counts above show.
  for (int i = 1; i <= 32; i++) {
    auto ack = h.srv.next("input.ack");
    ASSERT_TRUE(ack) << i;
    EXPECT_EQ(*ack, (Json{{"t", "input.ack"}, {"it", i}, {"cx", 5}, {"cy", 6}}));
  }
  EXPECT_TRUE(h.srv.quiet("input.ack", 300ms));
  // The queue takes new entries again once it has been drained.
  h.srv.sendJSON(Json{{"t", "mouse"}, {"act", "up"}, {"btn", 0}, {"it", 77}});
  auto ack = h.srv.next("input.ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["it"], 77);
}

TEST(Session, VerificationLock) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  // Skips unrelated messages until an auth answer arrives. A null Json means the server side
  // received nothing more, and the comparison with it fails.
  auto ask = [&](const std::string& v) {
    h.srv.sendJSON(Json{{"t", "auth.req"}, {"mode", "code"}, {"value", v}});
    while (true) {
      auto s = h.srv.nextText();
      if (!s) return Json();
      auto j = parseObject(*s);
      if (j && msgType(*j).starts_with("auth.")) return *j;
    }
  };
  // Empty code: only an empty value matches.
  EXPECT_EQ(msgType(ask("")), "auth.ok");
  EXPECT_EQ(ask("x"), (Json{{"t", "auth.fail"}, {"msg", "验证码不正确"}}));
  h.srv.sendJSON(Json{{"t", "agent.code.sync"}, {"code", "4711"}});
  // An empty code is ignored, so 4711 stays in force.
  h.srv.sendJSON(Json{{"t", "agent.code.sync"}, {"code", ""}});
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(h.agent->config().code, "4711");
  EXPECT_TRUE(logContains("验证码已由其他桌面更新"));
  // Other modes get no answer.
  h.srv.sendJSON(Json{{"t", "auth.req"}, {"mode", "pwd"}, {"value", "4711"}});
  EXPECT_TRUE(h.srv.quiet("auth.ok", 300ms));
  // Four wrong, then right: cleared (the earlier "x" counted too, so start clean).
  EXPECT_EQ(msgType(ask("4711")), "auth.ok");
  for (int i = 0; i < 4; i++) EXPECT_EQ(ask("0000")["msg"], "验证码不正确");
  // A correct code resets the count. Without that, the next wrong one would already be the fifth.
  EXPECT_EQ(msgType(ask("4711")), "auth.ok");
  // The fifth failure still gets the ordinary answer; the lock shows from the next attempt on,
  // even for the right code.
  for (int i = 0; i < 5; i++) EXPECT_EQ(ask("0000")["msg"], "验证码不正确");
  EXPECT_EQ(ask("4711")["msg"], "尝试次数过多，请 1 分钟后再试");
  h.clock.advance(59'000);
  // An attempt during the lock does not prolong it: the lock ends at 60 s, and the next try comes
  // at 60.5 s.
  EXPECT_EQ(ask("0000")["msg"], "尝试次数过多，请 1 分钟后再试");
  h.clock.advance(1'500);
  EXPECT_EQ(msgType(ask("4711")), "auth.ok");
}

TEST(Session, PauseRefreshResume) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  logClearRecent();
  h.srv.sendJSON(Json{{"t", "stream.pause"}});
  h.srv.sendJSON(Json{{"t", "stream.pause"}});
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(countLog("控制端画面不可见，暂停推流（不抓屏、不编码）"), 1);
  EXPECT_TRUE(h.status().paused);
  // Cleared by hand so that the full frame seen below can only have been requested by the refresh.
  h.agent->videoFlags().forceFull = false;
  // The length of the pause decides how the stream continues: after 20 s a full frame is added,
  // while after the 5 s further down it goes on with P frames.
  h.clock.advance(20'000);
  h.srv.sendJSON(Json{{"t", "refresh"}});
  ASSERT_TRUE(h.sync());
  EXPECT_FALSE(h.status().paused);
  EXPECT_TRUE(h.status().fullFrameWanted);
  EXPECT_EQ(h.mods->picture.keyRequests, 1);
  EXPECT_EQ(h.status().refreshRequests, 1u);
  EXPECT_TRUE(logContains("解除推流暂停（收到 refresh），暂停已久，补一帧全屏"));

  h.srv.sendJSON(Json{{"t", "stream.pause"}});
  ASSERT_TRUE(h.sync());
  h.clock.advance(5'000);
  h.srv.sendJSON(Json{{"t", "stream.resume"}});
  ASSERT_TRUE(h.sync());
  EXPECT_TRUE(logContains("控制端恢复可见，继续推流"));
  EXPECT_TRUE(logContains("解除推流暂停（stream.resume），用 P 帧接着走"));
  logClearRecent();
  h.srv.sendJSON(Json{{"t", "stream.resume"}});
  ASSERT_TRUE(h.sync());
  // Resuming a stream that is not paused is silent.
  EXPECT_EQ(countLog("继续推流"), 0);

  // A stream loop waiting for the viewer: released by the resume.
  h.srv.sendJSON(Json{{"t", "stream.pause"}});
  ASSERT_TRUE(h.sync());
  auto stop = makeSignal();
  // -1 means no answer yet; the wait gives 1 once the viewer is visible and 0 when `stop` closes
  // first.
  std::atomic<int> visible{-1};
  std::thread waiter([&] { visible = h.agent->waitViewerVisible(stop); });
  // It does not matter whether this is handled before or after the waiter starts: in both cases
  // the wait ends with 1.
  h.srv.sendJSON(Json{{"t", "refresh"}});
  waiter.join();
  EXPECT_EQ(visible, 1);
  h.srv.sendJSON(Json{{"t", "stream.pause"}});
  ASSERT_TRUE(h.sync());
  std::thread waiter2([&] { visible = h.agent->waitViewerVisible(stop); });
  // The viewer is still paused, so closing the signal is the one thing that can release this wait.
  // A stream being replaced relies on that to end.
  stop->close();
  waiter2.join();
  EXPECT_EQ(visible, 0);
}

TEST(Session, RelayModeAndGrant) {
  Harness h;
  auto& links = h.mods->links.granted;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  EXPECT_TRUE(h.agent->directOnly());
  h.srv.sendJSON(Json{{"t", "relay.on"}});
  ASSERT_TRUE(h.sync());
  EXPECT_FALSE(h.agent->directOnly());
  EXPECT_TRUE(logContains("服务端已放行备用通道（手机端直连失败）：媒体可在 P2P 未就绪时经 WS 发送"));
  h.srv.sendJSON(Json{{"t", "session.start"}, {"viewer_ip", "10.1.2.3"}});
  h.srv.sendJSON(Json{{"t", "session.grant"}, {"direct_only", false}, {"perm", {{"max_fps", 10}, {"tier", "sd"}}}});
  ASSERT_TRUE(h.sync());
  // relay.on had lifted the restriction. The grant puts it back, even though it carries
  // `direct_only` false.
  EXPECT_TRUE(h.agent->directOnly());
  EXPECT_TRUE(h.status().active);
  EXPECT_EQ(links, 1);
  EXPECT_TRUE(logContains("有控制端请求连接 (\"10.1.2.3\")"));
  EXPECT_TRUE(logContains("服务端要求关闭仅直连（direct_only=false）：已忽略，中转永久禁用"));
  EXPECT_TRUE(logContains("会话已授权，开始推流（编码 jpeg）"));
  EXPECT_EQ(h.status().perm.MaxFPS, 10);
  EXPECT_EQ(h.status().perm.Tier, "sd");
  EXPECT_EQ(h.status().viewerIP, "10.1.2.3");
  EXPECT_EQ(h.agent->getCtrl().FPS, 10);  // the new generation starts at min(20, limit)
  h.srv.sendJSON(Json{{"t", "relay.on"}});
  h.srv.sendJSON(Json{{"t", "relay.off"}});
  ASSERT_TRUE(h.sync());
  EXPECT_TRUE(h.agent->directOnly());
  EXPECT_TRUE(logContains("中转已结束，恢复仅直连策略"));
}

// Nothing is grabbed or encoded while no carrier could take it: the peer link
// still connecting and relay mode not granted.
TEST(Session, PicturesWaitForACarrier) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  // The harness raises `link.up`, which covers control texts. Pictures need `link.ready` or relay
  // mode, and neither is set yet.
  EXPECT_FALSE(h.agent->mediaPathOpen());
  auto stop = makeSignal();
  std::atomic<int> open{-1};
  std::thread waiter([&] { open = h.agent->waitMediaPath(stop); });
  h.srv.sendJSON(Json{{"t", "relay.on"}});
  waiter.join();
  EXPECT_EQ(open, 1);
  h.srv.sendJSON(Json{{"t", "relay.off"}});
  ASSERT_TRUE(h.sync());
  EXPECT_FALSE(h.agent->mediaPathOpen());
  h.link.ready = true;
  // A ready link is enough by itself; relay mode has just been switched off.
  EXPECT_TRUE(h.agent->mediaPathOpen());
  h.link.ready = false;
  std::thread waiter2([&] { open = h.agent->waitMediaPath(stop); });
  stop->close();
  waiter2.join();
  // With no path open, the wait ends through `stop` and reports 0, so the caller can tell it from
  // an opened path.
  EXPECT_EQ(open, 0);
}

TEST(Session, GrantHandsItsTurnServerToTheLinks) {
  logClearRecent();
  Harness h;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  const Json turn = {{"url", "turn:127.0.0.1:3478"}, {"username", "1700086400:abcdEFGH23"}, {"credential", "c/+="}};
  struct Case {
    Json grant;
    bool taken;
  };
  const Case cases[] = {
      {{{"t", "session.grant"}, {"turn", turn}}, true},
      {{{"t", "session.grant"}}, false},  // a relay without TURN, or an older one
      {{{"t", "session.grant"}, {"turn", {{"url", "stun:127.0.0.1:3478"}, {"username", "u"}, {"credential", "c"}}}},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    h.srv.sendJSON(c.grant);
    ASSERT_TRUE(h.sync());
    // The links hear of every grant, with or without a usable TURN server.
    EXPECT_EQ(h.link.granted, ++n);
    // The agent's thread fills `turn`, so it is read under the link's mutex, which is released at
    // the end of each round.
    std::lock_guard lk(h.link.turnMu);
    // The second grant comes after one that was accepted, so an absent `turn` has to clear the old
    // entry, not keep it. The third is refused because its URL is not a turn: one, although the
    // other fields are filled.
    ASSERT_EQ(h.link.turn.has_value(), c.taken) << c.grant;
    if (c.taken) {
      EXPECT_EQ(h.link.turn->url, "turn:127.0.0.1:3478");
      EXPECT_EQ(h.link.turn->username, "1700086400:abcdEFGH23");
      EXPECT_EQ(h.link.turn->credential, "c/+=");
    }
  }
  EXPECT_EQ(countLog("信令服务器提供 TURN 中继 \"turn:127.0.0.1:3478\""), 1);
  // The credential is a secret of the session: never logged.
  for (const auto& l : logRecent()) EXPECT_EQ(l.find("c/+="), std::string::npos) << l;
}

TEST(Session, ServerOnlyMessagesIgnoredFromTheLink) {
  Harness h;
  // start() is not called: onText() handles the text on this thread, so the state can be checked
  // directly afterwards.
  h.agent->onText(R"({"t":"session.grant","perm":{"max_fps":1}})", Origin::link);
  h.agent->onText(R"({"t":"relay.on"})", Origin::link);
  h.agent->onText(R"({"t":"agent.code.sync","code":"evil"})", Origin::link);
  h.agent->onText(R"({"t":"session.start","viewer_ip":"6.6.6.6"})", Origin::link);
  EXPECT_FALSE(h.status().active);
  EXPECT_TRUE(h.agent->directOnly());
  EXPECT_EQ(h.agent->config().code, "");
  // The default limit, not the 1 from the link's grant.
  EXPECT_EQ(h.status().perm.MaxFPS, 30);
  EXPECT_EQ(h.status().viewerIP, "");
  // Viewer messages over the link are handled.
  h.agent->onText(R"({"t":"ping","ts":5})", Origin::link);
  EXPECT_TRUE(h.link.waitFor("{\"t\":\"pong\",\"ts\":5}"));
  h.agent->onText(R"({"t":"stream.pause"})", Origin::link);
  EXPECT_TRUE(h.status().paused);
}

TEST(Session, StartStreamReplacesGeneration) {
  // Each stream loop notes when it starts and when it has seen its stop; a
  // stubborn one ignores its stop until released.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> exited;
  std::atomic<bool> stubborn{false};
  bool release = false;
  auto m = std::make_shared<FakeModules>();
  m->picture.onStream = [&](video::StreamHost& host) {
    // Read once, when the loop starts, so clearing the flag later does not change a loop that is
    // already running.
    bool stubbornNow = stubborn.load();
    std::size_t idx;
    {
      std::unique_lock lk(mu);
      // The entry's index is the loop's generation counted from 0, and the size of `exited` tells
      // how many loops have started.
      idx = exited.size();
      exited.push_back(false);
      cv.notify_all();
      // Ignores its stop until `release` is set, and only then goes on to idle().
      if (stubbornNow) cv.wait(lk, [&] { return release; });
    }
    FakePicture::idle(host);
    std::lock_guard lk(mu);
    exited[idx] = true;
    cv.notify_all();
  };
  AgentSettings st;
  st.startStreamWaitMs = 100;
  // Declared after the mutex, the condition variable and `exited`, and so destroyed first: they
  // still exist while the agent shuts down its loops.
  Harness h(st, true, m);
  auto& closes = h.mods->links.closed;
  auto& mods = h.mods->input.modifierReleases;
  // Runs the predicate under `mu`, which the stream loops hold when they write `exited`. A loop
  // that hangs fails the test after 10 s.
  auto until = [&](auto pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  };
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  h.srv.sendJSON(Json{{"t", "session.grant"}});
  ASSERT_TRUE(h.sync());
  h.agent->startStream();
  h.agent->startStream();
  // The grant starts a stream itself, so two more calls make three. The first two loops must have
  // seen their stop.
  ASSERT_TRUE(until([&] { return exited.size() == 3 && exited[0] && exited[1]; }));
  EXPECT_EQ(h.status().generations, 3u);
  EXPECT_FALSE(logContains("上一轮推流循环 700ms 内未退出"));
  // A loop that does not stop in time is left behind after the wait.
  stubborn = true;
  h.agent->startStream();
  ASSERT_TRUE(until([&] { return exited.size() == 4 && exited[2]; }));
  // Only once the fourth entry exists: that loop has then read the flag. Cleared earlier, it could
  // start as an obedient one.
  stubborn = false;
  logClearRecent();
  auto t0 = std::chrono::steady_clock::now();
  h.agent->startStream();
  // The call blocks for the full configured wait, because loop 3 does not exit, and then starts
  // the next loop anyway.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(logContains("上一轮推流循环 700ms 内未退出，继续启动新循环"));
  ASSERT_TRUE(until([&] { return exited.size() == 5; }));
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(exited[3]);  // still held, although superseded
    EXPECT_FALSE(exited[4]);
    release = true;
  }
  cv.notify_all();
  // Its stop was closed long ago, so once released the old loop leaves idle() by itself.
  ASSERT_TRUE(until([&] { return exited[3]; }));
  // session.end stops the stream and releases keys even twice.
  h.srv.sendJSON(Json{{"t", "session.end"}});
  h.srv.sendJSON(Json{{"t", "session.end"}});
  ASSERT_TRUE(h.sync());
  EXPECT_FALSE(h.status().active);
  EXPECT_EQ(h.agent->currentStop(), nullptr);
  ASSERT_TRUE(until([&] { return exited[4]; }));
  // Closing the links and releasing the keys happen per session.end message, even when no session
  // is left to end.
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(mods, 2);
  EXPECT_EQ(countLog("会话结束"), 2);
}

TEST(Dispatch, VideoCapAndUpdateOffer) {
  Harness h;
  auto& disabled = h.mods->picture.disabled;
  auto& present = h.mods->picture.present;
  auto& installs = h.mods->picture.installs;
  auto& gens = h.mods->picture.streams;
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  h.srv.sendJSON(Json{{"t", "video.cap"}, {"codec", "h264"}});
  auto m = h.srv.next("video.mode");
  ASSERT_TRUE(m);
  // The codec is not installed yet, so the viewer is told to stay with jpeg while the install
  // starts.
  EXPECT_EQ(*m, (Json{{"t", "video.mode"}, {"codec", "jpeg"}}));
  ASSERT_TRUE(h.sync());
  // The install runs on a task of its own.
  EXPECT_TRUE(eventually([&] { return installs == 1; }));
  EXPECT_TRUE(logContains("控制端解码能力: \"h264\" → 使用 jpeg"));
  disabled = true;
  h.srv.sendJSON(Json{{"t", "video.cap"}, {"codec", "h264"}});
  m = h.srv.next("video.mode");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["reason"], "h264_unusable");
  ASSERT_TRUE(h.sync());
  // Disabled is different from absent: the answer carries a reason and no second install is tried.
  EXPECT_EQ(installs, 1);
  disabled = false;
  present = true;
  h.srv.sendJSON(Json{{"t", "session.grant"}});
  ASSERT_TRUE(h.sync());
  int before = gens;
  h.srv.sendJSON(Json{{"t", "video.cap"}, {"codec", "h264"}});
  ASSERT_TRUE(h.sync());
  EXPECT_EQ(h.agent->videoMode(), "h264");
  // Taking up h264 sends no video.mode within this time; the change shows in videoMode() and in a
  // newly started stream.
  EXPECT_TRUE(h.srv.quiet("video.mode", 200ms));
  EXPECT_TRUE(eventually([&] { return gens > before; }));

  // A line feed in the version cannot start a forged log line.
  for (const char* v : {"0.1.0", "0.0.9", "", "0.1.0-beta", "0.0.1\n[host] forged"}) {
    h.srv.sendJSON(Json{{"t", "agent.update"}, {"version", v}});
    ASSERT_TRUE(h.sync());
    EXPECT_TRUE(logContains(fmt::format("忽略推送更新 {}（当前 v0.1.0）", quoteText(v)))) << v;
  }
  for (auto& l : logRecent()) EXPECT_FALSE(l.starts_with("[host] forged")) << l;
  EXPECT_TRUE(h.srv.quiet("agent.update.ack", 200ms));
  // Two parts are enough: 0.2 is newer than 0.1.0, and the ack repeats the version as it was sent.
  h.srv.sendJSON(Json{{"t", "agent.update"}, {"version", "0.2"}});
  auto ack = h.srv.next("agent.update.ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (Json{{"t", "agent.update.ack"}, {"version", "0.2"}, {"sid", "3"}}));
  EXPECT_TRUE(logContains("服务器推送更新：\"0.2\""));
  // Parts compare as numbers, so 10 beats 9 where a text comparison would say the opposite. A part
  // that is not a number counts as 0.
  EXPECT_EQ(compareVersions("0.10.0", "0.9.1"), 1);
  EXPECT_EQ(compareVersions("1.x", "1.0"), 0);
}

TEST(Dispatch, ClipboardRequestsAndWatcherOnlyInASession) {
  Harness h;
  // Gives the fake clock's sleep a real millisecond, so the background loops yield instead of
  // spinning.
  h.clock.onSleep = [](std::size_t) { std::this_thread::sleep_for(1ms); };
  h.start();
  ASSERT_TRUE(h.srv.waitConnections(1));
  h.agent->startBackground();
  h.srv.sendJSON(Json{{"t", "clip.set"}, {"text", "a"}, {"token", 1}});
  h.srv.sendJSON(Json{{"t", "clip.get"}});
  h.srv.sendJSON(Json{{"t", "clip.other"}});
  ASSERT_TRUE(h.sync());
  {
    std::lock_guard lk(h.mods->clip.mu);
    // clip.other is not passed on, although it shares the prefix.
    ASSERT_EQ(h.mods->clip.got.size(), 2u);
    EXPECT_EQ(h.mods->clip.got[0]["token"], 1);
    EXPECT_EQ(h.mods->clip.got[1]["t"], "clip.get");
  }
  std::this_thread::sleep_for(30ms);
  // The background work has been running for 30 ms of real time, so zero ticks come from the
  // missing session and not from a watcher that has yet to start.
  EXPECT_EQ(h.mods->clip.ticks, 0);
  h.srv.sendJSON(Json{{"t", "session.grant"}});
  ASSERT_TRUE(h.sync());
  EXPECT_TRUE(eventually([&] { return h.mods->clip.ticks > 2; }));
}

}  // namespace
}  // namespace omb::host::test
