// The input logic against a recording injector: coordinate rules, key and
// modifier bookkeeping, releases, healing, failure reports and the queue.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/input/input_state.h"
#include "host/input/key_codes.h"
#include "host/input/reconcile_click.h"
#include "tests/host_input/fake_injector.h"

using omb::Json;
using omb::host::InputState;
using omb::host::KeyFlag;
using omb::host::MouseFlag;
using omb::test::FakeInjector;
using omb::test::Injected;

namespace {

constexpr std::int64_t kT0 = 1'700'000'000'000;

int logCount(std::string_view needle) {
  int n = 0;
  for (const auto& l : omb::logRecent()) n += l.find(needle) != std::string::npos;
  return n;
}

Json J(const char* text) { return *omb::parseObject(text); }

class InputLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    omb::logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    omb::logClearRecent();
  }
  omb::host::InputHooks hooks() {
    return {.nowMs = [this] { return clock.load(); },
            .sendSignal = [this](const Json& m) { signals.push_back(m); },
            .wakeCapture = [this] { wakes.fetch_add(1); },
            .foregroundWindow = [] { return std::string("任务管理器 (Taskmgr.exe)"); }};
  }
  std::atomic<std::int64_t> clock{kT0};
  std::vector<Json> signals;
  std::atomic<int> wakes{0};
  FakeInjector fake;
};

// ---- tables ----

TEST(KeyCodes, TableAndExtendedSet) {
  using namespace omb::host;
  EXPECT_EQ(codeToVKSize(), 106u);
  const std::map<std::string, int> want = {
      {"KeyA", 0x41}, {"KeyZ", 0x5A}, {"Digit0", 0x30}, {"Digit9", 0x39}, {"Numpad0", 0x60},
      {"Numpad9", 0x69}, {"F1", 0x70}, {"F12", 0x7B}, {"NumpadEnter", 0x0D}, {"NumpadPeriod", 0x6E},
      {"NumpadDecimal", 0x6E}, {"IntlBackslash", 0xE2}, {"MetaRight", 0x5C}, {"ContextMenu", 0x5D},
      {"Pause", 0x13}, {"Backquote", 0xC0}, {"Slash", 0xBF}, {"Quote", 0xDE}};
  for (const auto& [name, vk] : want) EXPECT_EQ(codeToVK(name).value_or(0), vk) << name;
  for (const char* bad : {"keya", "KEYA", "Key", "F13", "", "Numpad10", "KeyA "}) EXPECT_FALSE(codeToVK(bad)) << bad;
  int ext = 0;
  for (int vk = 0; vk < 0x10000; ++vk) ext += isExtendedKey(std::uint16_t(vk));
  EXPECT_EQ(ext, 16);
  EXPECT_TRUE(isExtendedKey(*codeToVK("ArrowLeft")));
  EXPECT_FALSE(isExtendedKey(*codeToVK("NumpadEnter")));
  EXPECT_TRUE(isExtendedKey(*codeToVK("NumpadDivide")));
  EXPECT_EQ(modifierMask(0xA3), 1u);
  EXPECT_EQ(modifierMask(0xA1), 2u);
  EXPECT_EQ(modifierMask(0xA5), 4u);
  EXPECT_EQ(modifierMask(0x5C), 8u);
  EXPECT_EQ(modifierMask(0x41), 0u);
}

TEST(ReconcileClick, Cases) {
  using omb::host::reconcileClick;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    int w, h;
    double px, py, x, y;
    std::int64_t ex, ey;
    bool corrected;
  } cases[] = {
      {1920, 1080, 100, 50, 0.5, 0.5, 960, 540, true},
      {1920, 1080, 100, 50, 0.0521, 0.0464, 100, 50, false},
      {1920, 1080, 963, 537, 0.5, 0.5, 963, 537, false},  // within 3 px
      {1920, 1080, 964, 540, 0.5, 0.5, 960, 540, true},
      {1, 1080, 100, 50, 0.5, 0.5, 100, 50, false},  // no usable size
      {1920, 1080, 100.9, 50.9, 0.0521, 0.0464, 100, 50, false},
      {1920, 1080, 100, 50, nan, 0.5, 100, 50, false},
      {1920, 1080, 100, 50, inf, 0.5, 100, 50, false},
      {1920, 1080, 1e300, -1e300, 0.5, 0.5, 960, 540, true},
      {1920, 1080, 10, 10, 1e300, 0.5, std::numeric_limits<std::int64_t>::max(), 540, true},
  };
  for (const auto& c : cases) {
    auto r = reconcileClick(c.w, c.h, c.px, c.py, c.x, c.y);
    EXPECT_EQ(r.px, c.ex) << c.px << "," << c.x;
    EXPECT_EQ(r.py, c.ey) << c.py << "," << c.y;
    EXPECT_EQ(r.corrected, c.corrected) << c.px << "," << c.x;
  }
}

// ---- mouse ----

TEST_F(InputLogic, MovesLandWhereTheRulesSay) {
  InputState in(fake, hooks());
  in.setCaptureSize(1920, 1080);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json msg;
    int x, y;
  } cursorCases[] = {
      {J(R"({"act":"move","px":100,"py":50,"x":0.0521,"y":0.0464})"), 100, 50},
      {J(R"({"act":"move","px":-5,"py":7})"), 0, 7},
      {J(R"({"act":"move","px":20000,"py":16384})"), 16383, 16383},
      {J(R"({"act":"move","px":1e308,"py":-1e308})"), 16383, 0},
      {J(R"({"act":"move","px":12.9,"py":-0.9})"), 12, 0},
      {Json{{"act", "move"}, {"px", inf}, {"py", nan}}, 16383, 0},
  };
  for (auto& c : cursorCases) {
    fake.clear();
    in.onMouseMessage(c.msg);
    auto ev = fake.events();
    ASSERT_EQ(ev.size(), 1u) << c.msg.dump();
    EXPECT_EQ(ev[0].kind, Injected::Cursor);
    EXPECT_EQ(ev[0].x, c.x) << c.msg.dump();
    EXPECT_EQ(ev[0].y, c.y) << c.msg.dump();
  }
  struct Norm {
    Json msg;
    int dx, dy;
  } normCases[] = {
      {J(R"({"act":"move","x":0.5,"y":0.5})"), 32767, 32767},
      {J(R"({"act":"move","x":7,"y":-3})"), 65535, 0},
      {J(R"({"act":"move","px":"abc","py":5,"x":1,"y":0.25})"), 65535, 16383},
      {J(R"({"act":"move"})"), 0, 0},
      {J(R"({"act":"move","x":"0.5","y":null})"), 0, 0},
      {Json{{"act", "move"}, {"x", nan}, {"y", inf}}, 0, 65535},
  };
  for (auto& c : normCases) {
    fake.clear();
    in.onMouseMessage(c.msg);
    auto ev = fake.events();
    ASSERT_EQ(ev.size(), 1u) << c.msg.dump();
    EXPECT_EQ(ev[0].kind, Injected::Mouse);
    EXPECT_EQ(ev[0].mouse.dx, c.dx) << c.msg.dump();
    EXPECT_EQ(ev[0].mouse.dy, c.dy) << c.msg.dump();
    EXPECT_EQ(ev[0].mouse.dwFlags, 0xC001u);
  }
  EXPECT_EQ(logCount("坐标自校"), 0);
}

TEST_F(InputLogic, ReconcileCorrectsAndLogsAtMostEveryTwoSeconds) {
  InputState in(fake, hooks());
  in.setCaptureSize(1920, 1080);
  auto msg = J(R"({"act":"move","px":100,"py":50,"x":0.5,"y":0.5})");
  in.onMouseMessage(msg);
  ASSERT_EQ(fake.events().size(), 1u);
  EXPECT_EQ(fake.events()[0].x, 960);
  EXPECT_EQ(fake.events()[0].y, 540);
  EXPECT_EQ(logCount("坐标自校：控制端 px/py=(100,50) 与本机采集 1920x1080 反算 (960,540) 偏差过大，以本机为准"), 1);
  clock += 2000;
  in.onMouseMessage(msg);
  EXPECT_EQ(logCount("坐标自校"), 1);
  clock += 1;
  in.onMouseMessage(msg);
  EXPECT_EQ(logCount("坐标自校"), 2);
  // Without a capture size the screen rectangle decides.
  InputState other(fake, hooks());
  fake.rect = {0, 0, 1001, 501};
  fake.clear();
  other.onMouseMessage(msg);
  EXPECT_EQ(fake.events()[0].x, 500);
  EXPECT_EQ(fake.events()[0].y, 250);
}

TEST_F(InputLogic, PixelMoveFallsBackToNormalisedAndHonoursScreenOrigin) {
  InputState in(fake, hooks());
  fake.rect = {-100, 20, 1920, 1080};
  in.onMouseMessage(J(R"({"act":"move","px":10,"py":5})"));
  ASSERT_EQ(fake.events().size(), 1u);
  EXPECT_EQ(fake.events()[0].x, -90);
  EXPECT_EQ(fake.events()[0].y, 25);
  fake.cursor = {-90, 25, true};
  EXPECT_EQ(in.ackCursor().cx, 10);
  EXPECT_EQ(in.ackCursor().cy, 5);
  fake.cursor = {0, 0, false};
  EXPECT_EQ(in.ackCursor().cx, -1);
  EXPECT_EQ(in.ackCursor().cy, -1);

  fake.failSetCursor = true;
  fake.clear();
  in.onMouseMessage(J(R"({"act":"move","px":1919,"py":3000})"));  // y beyond the screen: its own scale
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Injected::Mouse);
  EXPECT_EQ(ev[0].mouse.dx, 65535);
  EXPECT_EQ(ev[0].mouse.dy, 65535);
  fake.rect = {0, 0, 0, 0};
  fake.clear();
  in.onMouseMessage(J(R"({"act":"move","px":0,"py":0})"));  // no screen to scale against
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(InputLogic, ButtonsWheelAndBookkeeping) {
  InputState in(fake, hooks());
  struct Case {
    const char* msg;
    std::uint32_t flag;  // 0: nothing injected
    std::uint32_t bits;  // btnBits after
  } cases[] = {
      {R"({"act":"down","btn":0})", MouseFlag::LeftDown, 1},
      {R"({"act":"down","btn":1})", MouseFlag::MiddleDown, 5},
      {R"({"act":"down","btn":2})", MouseFlag::RightDown, 7},
      {R"({"act":"up","btn":1.9})", MouseFlag::MiddleUp, 3},
      {R"({"act":"up","btn":2})", MouseFlag::RightUp, 1},
      {R"({"act":"down","btn":7})", 0, 1},
      {R"({"act":"down","btn":-1})", 0, 1},
      {R"({"act":"down","btn":1e300})", 0, 1},
      {R"({"act":"up"})", MouseFlag::LeftUp, 0},  // missing btn reads as 0
  };
  for (const auto& c : cases) {
    fake.clear();
    in.onMouseMessage(J(c.msg));
    auto ev = fake.events();
    if (c.flag == 0) {
      EXPECT_TRUE(ev.empty()) << c.msg;
    } else {
      ASSERT_EQ(ev.size(), 1u) << c.msg;
      EXPECT_EQ(ev[0].mouse.dwFlags, c.flag) << c.msg;
    }
    EXPECT_EQ(in.btnBits(), c.bits) << c.msg;
  }

  // A press with a position moves there first.
  fake.clear();
  in.onMouseMessage(J(R"({"act":"down","btn":0,"px":30,"py":40})"));
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, Injected::Cursor);
  EXPECT_EQ(ev[0].x, 30);
  EXPECT_EQ(ev[1].mouse.dwFlags, MouseFlag::LeftDown);
  EXPECT_TRUE(in.mouseDown());
  fake.clear();
  in.onMouseMessage(J(R"({"act":"up","btn":0,"x":0.5})"));
  ev = fake.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].mouse.dwFlags, 0xC001u);
  EXPECT_EQ(ev[1].mouse.dwFlags, MouseFlag::LeftUp);
  EXPECT_FALSE(in.mouseDown());

  struct Wheel {
    const char* msg;
    int data;
  } wheels[] = {{R"({"act":"wheel","dy":-3})", -120}, {R"({"act":"wheel"})", 120}, {R"({"act":"wheel","dy":0})", 120},
                {R"({"act":"wheel","dy":"-1"})", 120}, {R"({"act":"wheel","dy":-1e308})", -120}};
  for (const auto& w : wheels) {
    fake.clear();
    in.onMouseMessage(J(w.msg));
    ev = fake.events();
    ASSERT_EQ(ev.size(), 1u) << w.msg;
    EXPECT_EQ(ev[0].mouse.dwFlags, MouseFlag::Wheel);
    EXPECT_EQ(ev[0].mouse.mouseData, w.data) << w.msg;
  }
  fake.clear();
  for (const char* m : {R"({"act":"fly"})", R"({"act":5})", R"({})", R"({"act":"MOVE","x":1})"}) in.onMouseMessage(J(m));
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(InputLogic, CaptureWakesFollowTheAct) {
  InputState in(fake, hooks());
  struct Case {
    const char* msg;
    int wakes;
  } cases[] = {
      {R"({"act":"move","x":0.1,"y":0.1})", 0}, {R"({"act":"wheel"})", 1}, {R"({"act":"down","btn":0})", 1},
      {R"({"act":"move","x":0.2,"y":0.1})", 1}, {R"({"act":"up","btn":0})", 1}, {R"({"act":"move","x":0.3,"y":0.1})", 0},
      {R"({"act":"fly"})", 0},
  };
  for (const auto& c : cases) {
    int before = wakes.load();
    in.onMouseMessage(J(c.msg));
    EXPECT_EQ(wakes.load() - before, c.wakes) << c.msg;
  }
  int before = wakes.load();
  in.onKeyMessage(J(R"({"code":"KeyQ","down":true})"));
  in.onKeyMessage(J(R"({"code":"Nope","down":true})"));
  EXPECT_EQ(wakes.load() - before, 1);
}

// ---- keys ----

TEST_F(InputLogic, ModifiersFollowTheViewer) {
  using KV = std::vector<std::pair<int, bool>>;
  struct Step {
    const char* msg;
    KV keys;
    std::uint32_t mods;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ctrl+a",
       {{R"({"code":"KeyA","down":true,"ctrl":true})", {{0x11, true}, {0x41, true}}, 1},
        {R"({"code":"KeyA","down":false})", {{0x11, false}, {0x41, false}}, 0}}},
      {"right shift presses the generic key only",
       {{R"({"code":"ShiftRight","down":true,"shift":false})", {{0x10, true}}, 2},
        {R"({"code":"ShiftRight","down":false,"shift":true})", {{0x10, false}}, 0}}},
      {"right ctrl, alt and win",
       {{R"({"code":"ControlRight","down":true})", {{0x11, true}}, 1},
        {R"({"code":"AltRight","down":true,"ctrl":true})", {{0x12, true}}, 5},
        {R"({"code":"MetaRight","down":true,"ctrl":true,"alt":true})", {{0x5B, true}}, 13},
        {R"({"code":"KeyX","down":true})", {{0x11, false}, {0x12, false}, {0x5B, false}, {0x58, true}}, 0}}},
      {"press order ctrl shift alt win",
       {{R"({"code":"KeyB","down":true,"meta":true,"alt":true,"shift":true,"ctrl":true})",
         {{0x11, true}, {0x10, true}, {0x12, true}, {0x5B, true}, {0x42, true}}, 15}}},
      {"mistyped flags read as false",
       {{R"({"code":"KeyC","down":"yes","ctrl":1})", {{0x43, false}}, 0}}},
  };
  for (const auto& c : cases) {
    InputState in(fake, hooks());
    for (const auto& s : c.steps) {
      fake.clear();
      in.onKeyMessage(J(s.msg));
      EXPECT_EQ(fake.keys(), s.keys) << c.name << ": " << s.msg;
      EXPECT_EQ(in.modBits(), s.mods) << c.name << ": " << s.msg;
    }
  }
}

TEST_F(InputLogic, ExtendedFlag) {
  InputState in(fake, hooks());
  for (auto [code, vk, ext] : {std::tuple{"ArrowLeft", 0x25, true}, {"NumpadEnter", 0x0D, false},
                               {"Enter", 0x0D, false}, {"Delete", 0x2E, true}, {"NumpadDivide", 0x6F, true}}) {
    fake.clear();
    in.onKeyMessage(Json{{"code", code}, {"down", true}});
    in.onKeyMessage(Json{{"code", code}, {"down", false}});
    auto ev = fake.events();
    ASSERT_EQ(ev.size(), 2u) << code;
    EXPECT_EQ(ev[0].key.wVk, vk);
    EXPECT_EQ(ev[0].key.wScan, 0);
    EXPECT_EQ(ev[0].key.dwFlags, ext ? KeyFlag::ExtendedKey : 0u) << code;
    EXPECT_EQ(ev[1].key.dwFlags, (ext ? KeyFlag::ExtendedKey : 0u) | KeyFlag::KeyUp) << code;
  }
}

TEST_F(InputLogic, UnknownCodeDroppedAndLoggedOncePerFiveSeconds) {
  InputState in(fake, hooks());
  in.onKeyMessage(J(R"({"code":"Lang1","down":true})"));
  in.onKeyMessage(J(R"({"code":"Lang2","down":true})"));
  EXPECT_TRUE(fake.events().empty());
  EXPECT_EQ(logCount("未识别的按键 code=\"Lang1\"，已丢弃（需要在 codeToVK 里补映射）"), 1);
  EXPECT_EQ(logCount("未识别的按键"), 1);
  clock += 5001;
  in.onKeyMessage(J(R"({"code":"Lang2","down":true})"));
  EXPECT_EQ(logCount("未识别的按键 code=\"Lang2\""), 1);
  clock += 6000;
  in.onKeyMessage(J(R"({"down":true})"));
  in.onKeyMessage(J(R"({"code":7})"));
  EXPECT_EQ(logCount("未识别的按键"), 2);  // empty and mistyped codes are silent
  // A hostile code is quoted with escapes and cut short.
  in.onKeyMessage(Json{{"code", std::string("a\"\n\x01") + std::string(5000, 'z')}});
  auto lines = omb::logRecent();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"(code="a\"\n\x01zz)"), std::string::npos) << lines.back();
  EXPECT_LT(lines.back().size(), 400u);
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(InputLogic, ReleasesOnKeysResetCtrlAndSessionEnd) {
  std::vector<std::pair<int, bool>> releaseList;
  for (int vk : {0x10, 0x11, 0x12, 0x5B, 0x5C, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}) releaseList.emplace_back(vk, false);
  for (const char* which : {"keys.reset", "ctrl", "session.end"}) {
    InputState in(fake, hooks());
    in.onKeyMessage(J(R"({"code":"KeyA","down":true,"ctrl":true,"shift":true})"));
    in.onKeyMessage(J(R"({"code":"KeyA","down":true,"ctrl":true,"shift":true})"));  // a repeat
    in.onMouseMessage(J(R"({"act":"down","btn":0})"));
    in.onMouseMessage(J(R"({"act":"down","btn":2})"));
    fake.physicalButtons = 1 | 4;  // left, and a middle button the local user holds
    fake.clear();
    std::string w = which;
    if (w == "keys.reset") in.onKeysReset(Json::object());
    if (w == "ctrl") in.onCtrl(Json::object());
    if (w == "session.end") in.onSessionEnd(Json::object());
    auto want = releaseList;
    want.insert(want.begin(), {0x41, false});  // the held letter goes up first
    EXPECT_EQ(fake.keys(), want) << which;
    EXPECT_EQ(in.modBits(), 0u);
    std::vector<std::uint32_t> ups;
    for (const auto& e : fake.events()) {
      if (e.kind == Injected::Mouse) ups.push_back(e.mouse.dwFlags);
    }
    if (w == "keys.reset") {
      EXPECT_TRUE(ups.empty());
      EXPECT_EQ(in.btnBits(), 3u);
    } else if (w == "ctrl") {  // every button the system reports down
      EXPECT_EQ(ups, (std::vector<std::uint32_t>{MouseFlag::LeftUp, MouseFlag::MiddleUp}));
      EXPECT_EQ(in.btnBits(), 0u);
      EXPECT_FALSE(in.mouseDown());
    } else {  // only what the viewer pressed
      EXPECT_EQ(ups, (std::vector<std::uint32_t>{MouseFlag::LeftUp}));
      EXPECT_EQ(in.btnBits(), 0u);
      EXPECT_FALSE(in.mouseDown());
    }
    fake.physicalButtons = 0;
    fake.clear();
  }
}

// ---- healing ----

TEST_F(InputLogic, StuckButtonHealedAfterFiveSecondsOfSilence) {
  InputState in(fake, hooks());
  in.onMouseMessage(J(R"({"act":"down","btn":0})"));
  fake.physicalButtons = 1;
  fake.clear();
  clock += 4999;
  in.healStuckMouseButton();
  EXPECT_TRUE(fake.events().empty());
  EXPECT_EQ(in.btnBits(), 1u);
  clock += 1001;
  in.healStuckMouseButton();
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].mouse.dwFlags, MouseFlag::LeftUp);
  EXPECT_EQ(in.btnBits(), 0u);
  EXPECT_EQ(logCount("鼠标键卡住（bits=1，6 秒没有控制端输入），已补发抬起"), 1);
  in.healStuckMouseButton();
  EXPECT_EQ(fake.events().size(), 1u);

  // Not down any more by the system's account: bookkeeping cleared, nothing injected.
  in.onMouseMessage(J(R"({"act":"down","btn":2})"));
  fake.physicalButtons = 0;
  fake.clear();
  clock += 5000;
  in.healStuckMouseButton();
  EXPECT_TRUE(fake.events().empty());
  EXPECT_EQ(in.btnBits(), 0u);
  EXPECT_EQ(logCount("鼠标键卡住"), 1);
}

TEST_F(InputLogic, HeldKeysOfASilentViewerAreReleased) {
  InputState in(fake, hooks());
  in.onKeyMessage(J(R"({"code":"KeyW","down":true,"shift":true})"));
  clock += 3000;
  in.onKeyMessage(J(R"({"code":"KeyW","down":true,"shift":true})"));  // repeats keep it alive
  clock += 4000;
  fake.clear();
  in.healStuckMouseButton();
  EXPECT_TRUE(fake.events().empty());
  clock += 1000;
  in.healStuckMouseButton();
  auto keys = fake.keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], std::make_pair(0x57, false));
  EXPECT_NE(std::find(keys.begin(), keys.end(), std::make_pair(0x10, false)), keys.end());
  EXPECT_EQ(in.modBits(), 0u);
  EXPECT_EQ(logCount("按键卡住"), 1);
  fake.clear();
  clock += 10000;
  in.healStuckMouseButton();  // nothing held: nothing to do
  EXPECT_TRUE(fake.events().empty());
}

// ---- failures ----

TEST_F(InputLogic, FailuresRetriedCountedAndReported) {
  InputState in(fake, hooks());
  // Access denied twice: one retry after a forced desktop check, one UIPI notice.
  fake.results = {{false, 5}, {false, 5}};
  EXPECT_FALSE(in.KeyEvent(0x41, true));
  EXPECT_EQ(fake.events().size(), 2u);
  EXPECT_EQ(fake.binds, 1);
  EXPECT_EQ(in.injectFailCount(), 2u);
  EXPECT_EQ(in.lastInjectError(), 5);
  EXPECT_EQ(logCount("输入注入失败（累计 1 次，errno=5 拒绝访问（UIPI）：前台窗口以管理员权限运行，普通权限注入被系统拦下｜前台: 任务管理器 (Taskmgr.exe)）"), 1);
  EXPECT_EQ(logCount("输入注入失败"), 1);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], (Json{{"t", "session.uipi"}, {"window", "任务管理器 (Taskmgr.exe)"}}));

  // The retry succeeds: one failure, no new log within 5 s.
  fake.results = {{false, 6}};
  EXPECT_TRUE(in.KeyEvent(0x41, false));
  EXPECT_EQ(in.injectFailCount(), 3u);
  EXPECT_EQ(logCount("输入注入失败"), 1);

  clock += 5000;
  fake.results = {{false, 0}, {false, 87}};
  in.MouseWheel(1);
  EXPECT_EQ(logCount("输入注入失败（累计 4 次，errno=0 没有错误码：线程桌面不是当前输入桌面）"), 1);
  clock += 5000;
  fake.results = {{false, 6}, {false, 87}};
  in.MouseWheel(1);
  EXPECT_EQ(logCount("errno=6 句柄无效：输入桌面已销毁"), 1);
  clock += 5000;
  fake.results = {{false, 87}, {false, 87}};
  in.MouseWheel(1);
  EXPECT_EQ(logCount("errno=87 ）"), 1);

  // UIPI notices at most every 15 s.
  clock += 5000;  // 20 s after the first notice... minus the 5 s steps above
  fake.results = {{false, 5}, {false, 5}};
  in.MouseWheel(1);
  EXPECT_EQ(signals.size(), 2u);
  clock += 5000;
  fake.results = {{false, 5}, {false, 5}};
  in.MouseWheel(1);
  EXPECT_EQ(signals.size(), 2u);
}

TEST_F(InputLogic, DesktopBindingIsCheckedAtMostEvery1500msAndRebindsAreLogged) {
  InputState in(fake, hooks());
  fake.binding = {.ok = true, .rebound = true, .name = "Winlogon", .previous = "Default"};
  EXPECT_TRUE(in.ensureInputDesktop(false));
  EXPECT_EQ(logCount("输入桌面已重新绑定：\"Winlogon\"（原 \"Default\"，线程 "), 1);
  fake.binding = {};
  clock += 1499;
  EXPECT_TRUE(in.ensureInputDesktop(false));
  EXPECT_EQ(fake.binds, 1);
  EXPECT_TRUE(in.ensureInputDesktop(true));
  EXPECT_EQ(fake.binds, 2);
  clock += 1500;
  EXPECT_TRUE(in.ensureInputDesktop(false));
  EXPECT_EQ(fake.binds, 3);
  clock += 1500;
  fake.binding = {.ok = false, .assignFailed = true, .error = 5, .name = {}, .previous = {}};
  EXPECT_FALSE(in.ensureInputDesktop(false));  // invalid now: checked again at once
  EXPECT_EQ(in.injectFailCount(), 1u);
  fake.binding = {.ok = false, .error = 1, .name = {}, .previous = {}};
  EXPECT_FALSE(in.ensureInputDesktop(false));
  EXPECT_EQ(in.injectFailCount(), 1u);  // the desktop could not even be opened: not counted
  EXPECT_EQ(fake.binds, 5);
}

// ---- the thread and its queue ----

TEST_F(InputLogic, ThreadInjectsInArrivalOrderOffTheCallersThread) {
  auto state = std::make_unique<InputState>(fake, hooks());
  state->StartInputThread();
  state->StartInputThread();
  for (int i = 0; i < 200; ++i) {  // fits the queue even before the thread starts taking
    state->onMouseMessage(Json{{"act", "move"}, {"px", i}, {"py", 0}});
    state->onKeyMessage(Json{{"code", "KeyA"}, {"down", i % 2 == 0}});
  }
  state.reset();  // drains the queue before the thread ends
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ev[std::size_t(2 * i)].x, i);
    EXPECT_EQ(ev[std::size_t(2 * i + 1)].key.dwFlags, i % 2 == 0 ? 0u : KeyFlag::KeyUp);
    EXPECT_NE(ev[std::size_t(2 * i)].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(logCount("输入线程已启动（tid="), 1);
  EXPECT_EQ(logCount("），所有键鼠注入串行走这条线程"), 1);
}

TEST_F(InputLogic, FullQueueInjectsInPlaceBehindTheBacklog) {
  InputState in(fake, hooks());
  in.StartInputThread();
  fake.closeGate();
  in.MouseWheel(1);  // taken by the thread, which then waits at the gate
  ASSERT_TRUE(fake.waitBlocked());
  for (int i = 0; i < 512; ++i) in.MouseMovePx(i, 1);
  EXPECT_EQ(in.queueFullCount(), 0u);
  // No room: the caller injects itself, after the action in flight and the
  // whole backlog, so the release cannot overtake anything.
  std::thread::id caller;
  std::thread t([&] {
    caller = std::this_thread::get_id();
    in.KeyEvent(0x42, true);
    in.KeyEvent(0x42, false);
  });
  for (int i = 0; i < 3000 && in.queueFullCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(in.queueFullCount(), 1u);
  EXPECT_EQ(logCount("输入队列已满（累计丢弃 1 次），本次就地注入"), 1);
  fake.openGate();
  t.join();
  for (int i = 0; i < 3000 && fake.events().size() < 515; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 515u);
  EXPECT_EQ(ev[0].mouse.dwFlags, MouseFlag::Wheel);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(ev[std::size_t(1 + i)].x, i);
  EXPECT_EQ(ev[513].key.wVk, 0x42);
  EXPECT_EQ(ev[513].key.dwFlags, 0u);
  EXPECT_EQ(ev[514].key.dwFlags, KeyFlag::KeyUp);
  EXPECT_EQ(ev[513].thread, caller);
  EXPECT_EQ(logCount("输入队列已满"), 1);
}

// ---- hostile traffic ----

TEST_F(InputLogic, FloodOfHostileMessagesLeavesNothingHeld) {
  auto state = std::make_unique<InputState>(fake, hooks());
  InputState& in = *state;
  in.StartInputThread();
  std::mt19937 rng(7);
  const std::vector<Json> values = {
      Json(), Json(true), Json(false), Json(0), Json(1), Json(2), Json(-1), Json(0.5), Json(1e308), Json(-1e308),
      Json(std::nan("")), Json(std::numeric_limits<double>::infinity()), Json("x"), Json::array(), Json::object(),
      Json(std::numeric_limits<std::uint64_t>::max())};
  const std::vector<std::string> acts = {"move", "down", "up", "wheel", "", "jump"};
  const std::vector<std::string> codes = {"KeyA", "ShiftLeft", "ControlRight", "AltRight", "MetaLeft", "ArrowUp",
                                          "Nope", "", "F12", "NumpadEnter"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 20000; ++i) {
    int kind = int(rng() % 10);
    if (kind < 5) {
      Json m = {{"t", "mouse"}, {"act", pick(acts)}};
      for (const char* k : {"px", "py", "x", "y", "btn", "dy"}) {
        if (rng() % 2) m[k] = pick(values);
      }
      in.onMouseMessage(m);
    } else if (kind < 9) {
      Json m = {{"t", "key"}, {"code", pick(codes)}};
      for (const char* k : {"down", "ctrl", "shift", "alt", "meta"}) {
        if (rng() % 2) m[k] = rng() % 3 ? Json(bool(rng() % 2)) : pick(values);
      }
      in.onKeyMessage(m);
    } else {
      in.onKeysReset(Json::object());
    }
  }
  in.onSessionEnd(Json::object());
  EXPECT_EQ(in.modBits(), 0u);
  EXPECT_EQ(in.btnBits(), 0u);
  state.reset();  // drains the queue
  std::map<int, bool> down;
  for (auto [vk, d] : fake.keys()) down[vk] = d;
  for (auto [vk, d] : down) EXPECT_FALSE(d) << "vk 0x" << std::hex << vk << " left down";
  EXPECT_GT(fake.events().size(), 10000u);
}

}  // namespace
