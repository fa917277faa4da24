// Asking for the host's verification code: the window's question, its
// answers as "auth.req", and the whole way from a relay's "auth.need"
// through the real session and back. Opens sockets: run under
// scripts/netns.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/viewer/fake_relay.h"
#include "tests/viewer_ui/fakes.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"
#include "viewer/session/session.h"
#include "viewer/ui/quality.h"
#include "viewer/ui/session_wiring.h"

namespace omb::viewer::test {
namespace {

const std::string kAsk = "验证码|请输入验证码";

std::vector<std::string> codesSent(const std::vector<Json>& msgs) {
  std::vector<std::string> out;
  for (auto& m : msgs)
    if (msgType(m) == "auth.req") {
      EXPECT_EQ(strField(m, "mode"), "code");
      out.push_back(strField(m, "value"));
    }
  return out;
}

void clickPicture(Rig& r) {
  Rect v = r.app->videoRect();
  r.app->onMouseDown((v.left + v.right) / 2, (v.top + v.bottom) / 2, 0);
  r.app->onMouseUp((v.left + v.right) / 2, (v.top + v.bottom) / 2, 0);
}

TEST(AuthPrompt, AsksUntilTheHostAcceptsAndThenResendsTheControls) {
  Rig r;
  FakeSession& s = r.live();
  const SessionSink& sink = r.sinks.back();
  auto hostSays = [&](Json m) {
    sink.notice(std::move(m));
    r.win.drain();
  };

  r.win.answers = {std::string("1234")};
  hostSays({{"t", "auth.need"}});
  EXPECT_EQ(r.win.asked, (std::vector<std::string>{kAsk}));
  EXPECT_EQ(codesSent(s.sent), (std::vector<std::string>{"1234"}));

  // The host's reason heads the next question; cancelling sends nothing.
  hostSays({{"t", "auth.fail"}, {"msg", "验证码不正确"}});
  ASSERT_EQ(r.win.asked.size(), 2u);
  EXPECT_EQ(r.win.asked[1], "验证码|验证码不正确\n请输入验证码");
  EXPECT_EQ(codesSent(s.sent).size(), 1u);

  // The next click asks again, and its code travels before the click.
  r.win.answers = {std::string("4711")};
  clickPicture(r);
  EXPECT_EQ(r.win.asked.size(), 3u);
  EXPECT_EQ(codesSent(s.sent), (std::vector<std::string>{"1234", "4711"}));
  ASSERT_FALSE(s.ofType("mouse").empty());
  std::size_t lastReq = 0, firstMouse = s.sent.size();
  for (std::size_t i = 0; i < s.sent.size(); i++) {
    if (msgType(s.sent[i]) == "auth.req") lastReq = i;
    if (msgType(s.sent[i]) == "mouse") firstMouse = std::min(firstMouse, i);
  }
  EXPECT_LT(lastReq, firstMouse);

  // Accepted: the controls the host dropped go again, and clicks ask no more.
  std::size_t ctrlBefore = s.ofType("ctrl").size();
  hostSays({{"t", "auth.ok"}});
  auto ctrls = s.ofType("ctrl");
  ASSERT_EQ(ctrls.size(), ctrlBefore + 1);
  EXPECT_EQ(ctrls.back(), *parseObject(ctrlMessage(r.app->qLevel)));
  clickPicture(r);
  EXPECT_EQ(r.win.asked.size(), 3u);

  // A new session starts without the code; only its own host asks.
  FakeSession& next = r.live();
  r.win.answers = {std::string("77")};
  r.sinks[0].notice(Json{{"t", "auth.need"}});
  r.win.drain();
  EXPECT_EQ(r.win.asked.size(), 3u);
  r.sinks.back().notice(Json{{"t", "auth.need"}});
  r.win.drain();
  EXPECT_EQ(r.win.asked.size(), 4u);
  EXPECT_EQ(codesSent(next.sent), (std::vector<std::string>{"77"}));
}

// The relay plays a host with the code "4711" and no peer link: every
// message crosses the WebSocket of a real session.
TEST(AuthPrompt, AuthNeedFromTheHostBringsBackTheEnteredCode) {
  FakeRelay relay([](FakeRelay::Conn& c, const Json& m) {
    std::string t = msgType(m);
    if (t == "join") c.text(R"({"t":"join.ok","name":"pc","version":"1.0.0"})");
    if (t == "relay.req") {
      c.text(R"({"t":"relay.on"})");
      c.text(R"({"t":"auth.need"})");
    }
    if (t == "auth.req")
      c.text(strField(m, "value") == "4711" ? R"({"t":"auth.ok"})" : R"({"t":"auth.fail","msg":"验证码不正确"})");
  });
  FakeWindow win;
  FakePicture pic;
  Config cfg;
  cfg.Server = relay.url();
  Canvas canvas;
  FrameDecoder decoder(canvas, {});
  std::unique_ptr<App> app;
  AppDeps d;
  d.startSession = [&](const std::string& code, SessionSink sink) {
    return startSession(code, std::move(sink), cfg, decoder, {}, nullptr, [](SessionSettings& st) {
      st.discover = [](std::string_view, std::chrono::milliseconds) { return std::optional<std::string>(); };
      st.peerFactory = {};  // no peer link: the relay carries everything
      st.canH264 = [] { return false; };
    });
  };
  d.autoServer = [](std::string_view) { return false; };
  d.displayServer = [](std::string_view s) { return std::string(s); };
  app = std::make_unique<App>(win, pic, cfg, d);
  win.answers = {std::string("0000"), std::string("4711")};
  app->input = "AbCdEfGhJk";
  app->doConnect();

  // The window thread: runs what the session posted until the controls come
  // a second time (first as the relay brings the view up, then again once
  // the host accepts the code).
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    win.drain();
    if (relay.waitFor("ctrl", 2, 5)) break;
  }
  win.drain();
  EXPECT_EQ(win.asked, (std::vector<std::string>{kAsk, "验证码|验证码不正确\n请输入验证码"}));
  EXPECT_EQ(codesSent(relay.received()), (std::vector<std::string>{"0000", "4711"}));
  auto types = relay.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "ctrl"), 2);
  app->quit();
  EXPECT_TRUE(relay.waitFor("leave"));
  win.drain();
  app.reset();
}

}  // namespace
}  // namespace omb::viewer::test
