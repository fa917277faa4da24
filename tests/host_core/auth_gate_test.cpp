// The verification gate: with a code set, an unverified controller's
// actions reach no module; "auth.ok" opens the gate for its session.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/host_core/agent_harness.h"

namespace omb::host::test {
namespace {

using namespace std::chrono_literals;

// A message that acts on the host, what shows that it did, and by how much
// the count grows when every row is sent once through an open gate.
struct Action {
  const char* name;
  std::function<void(Agent&)> send;
  std::function<int(FakeModules&)> effect;
  int perPass = 1;
};

int filesSeen(FakeModules& m, const std::string& t) {
  std::lock_guard lk(m.files.mu);
  return int(std::count(m.files.types.begin(), m.files.types.end(), t));
}

std::function<void(Agent&)> text(std::string s, Origin from = Origin::server) {
  return [s, from](Agent& a) { a.onText(s, from); };
}

int mice(FakeModules& m) { return m.input.mice; }

const std::vector<Action>& actions() {
  static const std::vector<Action> rows = {
      {"mouse", text(R"({"t":"mouse","act":"down","btn":0,"px":3,"py":4,"it":11})"), mice, 2},
      {"mouse over the link", text(R"({"t":"mouse","act":"move","px":5,"py":6})", Origin::link), mice, 2},
      {"key", text(R"({"t":"key","code":"KeyA","down":true,"it":12})"),
       [](FakeModules& m) { return m.input.keys.load(); }},
      // "ctrl" releases the modifiers too.
      {"keys.reset", text(R"({"t":"keys.reset"})"),
       [](FakeModules& m) { return m.input.modifierReleases.load(); }, 2},
      {"ctrl", text(R"({"t":"ctrl","fps":5,"keep_discon":true})"),
       [](FakeModules& m) { return m.input.buttonReleases.load(); }},
      {"fs.list", text(R"({"t":"fs.list","path":"C:\\"})"), [](FakeModules& m) { return filesSeen(m, "fs.list"); }},
      {"fs.get", text(R"({"t":"fs.get","path":"C:\\a"})"), [](FakeModules& m) { return filesSeen(m, "fs.get"); }},
      {"file.list", text(R"({"t":"file.list"})"), [](FakeModules& m) { return filesSeen(m, "file.list"); }},
      {"file.get", text(R"({"t":"file.get","name":"a"})"), [](FakeModules& m) { return filesSeen(m, "file.get"); }},
      {"file.begin", text(R"({"t":"file.begin","name":"a","size":1})"),
       [](FakeModules& m) { return filesSeen(m, "file.begin"); }},
      {"file.end", text(R"({"t":"file.end"})"), [](FakeModules& m) { return filesSeen(m, "file.end"); }},
      {"file chunk", [](Agent& a) { a.onBinary(Bytes{2, 0, 1, 'x'}); },
       [](FakeModules& m) {
         std::lock_guard lk(m.files.mu);
         return int(m.files.chunks.size());
       }},
  };
  return rows;
}

// Every auth.* answer the server received, in order, up to and including
// the first "auth.ok" or "auth.fail".
std::vector<std::string> authUntilAnswer(FakeServer& srv) {
  std::vector<std::string> seen;
  while (auto s = srv.nextText()) {
    auto j = parseObject(*s);
    if (!j || !msgType(*j).starts_with("auth.")) continue;
    seen.push_back(msgType(*j));
    if (seen.back() != "auth.need") break;
  }
  return seen;
}

// Started and able to send: the tests call the dispatcher directly, and an
// answer given before the agent holds its connection would be dropped.
bool online(Harness& h) {
  h.start();
  return h.srv.waitConnections(1) && eventually([&] { return h.status().online; });
}

Json authReq(const std::string& v) { return Json{{"t", "auth.req"}, {"mode", "code"}, {"value", v}}; }

// The modules outlive the agent so that counts can be read after every task
// it started (the file handlers run on their own) has been joined.
TEST(AuthGate, CodeSetDropsEveryActionUntilVerified) {
  auto m = std::make_shared<FakeModules>();
  auto& rows = actions();
  std::vector<int> base;
  {
    Harness h({}, true, m);
    ASSERT_TRUE(online(h));
    Agent& a = *h.agent;
    a.onText(R"({"t":"session.start","viewer_ip":"10.0.0.9"})");
    a.onText(R"({"t":"agent.code.sync","code":"4711"})");
    for (auto& r : rows) base.push_back(r.effect(*m));
    for (auto& r : rows) r.send(a);
    for (std::size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i].effect(*m), base[i]) << rows[i].name;
    EXPECT_EQ(a.status().lastInputIt, 0);
    EXPECT_EQ(a.getCtrl().FPS, 20);
    EXPECT_FALSE(a.config().keepDiscon);

    a.onText(encodeJSON(authReq("4711")).value());
    EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.need", "auth.ok"}));
    for (auto& r : rows) r.send(a);
    for (std::size_t i = 0; i < rows.size(); i++)
      EXPECT_TRUE(eventually([&] { return rows[i].effect(*m) >= base[i] + rows[i].perPass; })) << rows[i].name;
    EXPECT_EQ(a.status().lastInputIt, 12);
    EXPECT_EQ(a.getCtrl().FPS, 5);
    EXPECT_TRUE(a.config().keepDiscon);
  }
  // Joined: nothing dropped earlier ran late on a task of its own.
  for (std::size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(rows[i].effect(*m), base[i] + rows[i].perPass) << rows[i].name;
}

TEST(AuthGate, WithoutCodeEveryActionPassesAndNothingIsAsked) {
  auto m = std::make_shared<FakeModules>();
  auto& rows = actions();
  {
    Harness h({}, true, m);
    ASSERT_TRUE(online(h));
    Agent& a = *h.agent;
    a.onText(R"({"t":"session.start","viewer_ip":"10.0.0.9"})");
    std::vector<int> base;
    for (auto& r : rows) base.push_back(r.effect(*m));
    for (auto& r : rows) r.send(a);
    for (std::size_t i = 0; i < rows.size(); i++)
      EXPECT_TRUE(eventually([&] { return rows[i].effect(*m) >= base[i] + rows[i].perPass; })) << rows[i].name;
    a.onText(encodeJSON(authReq("x")).value());
    EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.fail"}));
  }
}

// Types an unverified controller may still send: the picture, the link and
// verification itself. None of them asks for the code.
TEST(AuthGate, OpenTypesWorkWhileGated) {
  Harness h;
  ASSERT_TRUE(online(h));
  Agent& a = *h.agent;
  h.mods->picture.present = true;
  a.onText(R"({"t":"agent.code.sync","code":"4711"})");
  struct Row {
    const char* text;
    std::function<bool()> handled;
  };
  const Row rows[] = {
      {R"({"t":"ping","ts":77})", [&] { return h.link.waitFor(R"("ts":77)"); }},
      {R"({"t":"stream.pause"})", [&] { return h.status().paused; }},
      {R"({"t":"refresh"})", [&] { return h.status().refreshRequests == 1; }},
      {R"({"t":"prio","on":false})", [&] { return !h.status().focused; }},
      {R"({"t":"fb","lag":321})", [&] { return h.mods->picture.lastLag == 321; }},
      {R"({"t":"p2p.ice","candidate":{},"id":"0"})", [&] { return h.link.signals == 1; }},
      {R"({"t":"video.cap","codec":"h264"})", [&] { return h.status().mode == "h264"; }},
      {R"({"t":"session.grant"})", [&] { return h.status().active; }},
  };
  for (auto& r : rows) {
    a.onText(r.text);
    EXPECT_TRUE(eventually(r.handled)) << r.text;
  }
  a.onText(encodeJSON(authReq("0")).value());
  EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.fail"}));
}

TEST(AuthGate, AskedOncePerSessionAndAgainAfterCodeChange) {
  Harness h;
  ASSERT_TRUE(online(h));
  Agent& a = *h.agent;
  auto& input = h.mods->input;
  auto tryInput = [&] {
    for (int i = 0; i < 3; i++) a.onText(R"({"t":"mouse","act":"move","px":1,"py":1})");
    a.onText(R"({"t":"key","code":"KeyB","down":false})");
    a.onText(R"({"t":"clip.set","text":"x"})");
  };
  a.onText(R"({"t":"agent.code.sync","code":"4711"})");
  a.onText(R"({"t":"session.start"})");
  tryInput();
  a.onText(encodeJSON(authReq("bad")).value());
  EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.need", "auth.fail"}));
  tryInput();
  a.onText(encodeJSON(authReq("bad")).value());
  EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.fail"}));

  // A new session starts unverified and is asked again.
  a.onText(R"({"t":"session.end"})");
  a.onText(R"({"t":"session.start"})");
  tryInput();
  a.onText(encodeJSON(authReq("4711")).value());
  EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.need", "auth.ok"}));
  EXPECT_EQ(input.mice, 0);
  tryInput();
  EXPECT_EQ(input.mice, 3);

  // The same code again keeps the gate open; another code closes it and
  // lets go of whatever the controller held.
  a.onText(R"({"t":"agent.code.sync","code":"4711"})");
  tryInput();
  EXPECT_EQ(input.mice, 6);
  int released = input.modifierReleases, buttons = input.buttonReleases;
  a.onText(R"({"t":"agent.code.sync","code":"9000"})");
  EXPECT_EQ(input.modifierReleases, released + 1);
  EXPECT_EQ(input.buttonReleases, buttons + 1);
  tryInput();
  EXPECT_EQ(input.mice, 6);
  a.onText(encodeJSON(authReq("4711")).value());
  EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.need", "auth.fail"}));
  a.onText(encodeJSON(authReq("9000")).value());
  EXPECT_EQ(authUntilAnswer(h.srv), (std::vector<std::string>{"auth.ok"}));
  tryInput();
  EXPECT_EQ(input.mice, 9);
}

TEST(AuthGate, LockedCheckKeepsTheGateClosedForSixtySeconds) {
  Harness h;
  ASSERT_TRUE(online(h));
  Agent& a = *h.agent;
  auto& input = h.mods->input;
  a.onText(R"({"t":"agent.code.sync","code":"4711"})");
  a.onText(R"({"t":"session.start"})");
  auto answer = [&](const std::string& v) {
    a.onText(encodeJSON(authReq(v)).value());
    while (auto s = h.srv.nextText()) {
      auto j = parseObject(*s);
      if (j && (msgType(*j) == "auth.ok" || msgType(*j) == "auth.fail")) return *j;
    }
    return Json();
  };
  for (int i = 0; i < 5; i++) EXPECT_EQ(answer("0000")["msg"], "验证码不正确");
  EXPECT_EQ(answer("4711")["msg"], "尝试次数过多，请 1 分钟后再试");
  a.onText(R"({"t":"key","code":"KeyA","down":true})");
  EXPECT_EQ(input.keys, 0);
  h.clock.advance(59'000);
  EXPECT_EQ(answer("4711")["msg"], "尝试次数过多，请 1 分钟后再试");
  a.onText(R"({"t":"key","code":"KeyA","down":true})");
  EXPECT_EQ(input.keys, 0);
  h.clock.advance(1'000);
  EXPECT_EQ(msgType(answer("4711")), "auth.ok");
  a.onText(R"({"t":"key","code":"KeyA","down":true})");
  EXPECT_EQ(input.keys, 1);
}

}  // namespace
}  // namespace omb::host::test
