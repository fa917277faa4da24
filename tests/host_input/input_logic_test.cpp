// The input logic against a recording injector: coordinate rules, key and
// modifier bookkeeping, releases, healing, failure reports and the queue.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/input/input_state.h"
#include "host/input/key_codes.h"
#include "host/input/reconcile_click.h"
#include "tests/host_input/fake_injector.h"

using omb::Json;
using omb::host::InjectFailure;
using omb::host::InjectResult;
using omb::host::InputState;
using omb::host::Key;
using omb::host::PointerButton;
using omb::test::FakeInjector;
using omb::test::Injected;

namespace {

// The fake clock counts in milliseconds, so a step of 2000 or 5000 in the tests below stands for
// two or five seconds.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// Counts lines, not occurrences: a line holding the needle twice adds one. It sees just what the
// log ring still holds, 2000 lines as set up below, so a test that logs more than that would lose
// its earliest matches.
int logCount(std::string_view needle) {
  int n = 0;
  for (const auto& l : omb::logRecent()) n += l.find(needle) != std::string::npos;
  return n;
}

// The parse result is dereferenced unchecked, so the text must be a valid JSON object. Values JSON
// text cannot express, such as NaN and infinity, need a Json built in code instead.
Json J(const char* text) { return *omb::parseObject(text); }

// Builds a failed result to queue in fake.results. The text plays the system's own error message;
// left empty, the log has to find a reason from the kind of failure.
InjectResult fail(InjectFailure why, int code, std::string text = {}) { return {omb::host::InjectError{why, code, std::move(text)}}; }

class InputLogic : public ::testing::Test {
 protected:
  // The log ring belongs to the process, not to the fixture. Without the clear, lines from an
  // earlier test would spoil the exact counts that logCount is compared with.
  void SetUp() override {
    omb::logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    omb::logClearRecent();
  }
  // These four are handed to each InputState by reference, and the tests keep changing them
  // afterwards. An InputState is a local of the test body, so it and its thread are gone before
  // the fixture destroys what they use.
  omb::test::FakeClock clock{kT0};
  omb::test::RecordingSender signals;
  omb::test::CountingWaker waker;
  FakeInjector fake;
};

// ---- tables ----

TEST(KeyCodes, NamesAliasesAndModifiers) {
  using namespace omb::host;
  // Pins the size of the name table, so a code added or dropped by accident fails here even if no
  // case below names it.
  EXPECT_EQ(codeToKeySize(), 106u);
  // Two protocol names may lead to one key: NumpadEnter gives Enter, and NumpadPeriod gives the
  // same key as NumpadDecimal. The held-key bookkeeping relies on this, since a press under one
  // name can be released under the other.
  const std::map<std::string, Key> want = {
      {"KeyA", Key::KeyA}, {"KeyZ", Key::KeyZ}, {"Digit0", Key::Digit0}, {"Digit9", Key::Digit9},
      {"Numpad0", Key::Numpad0}, {"Numpad9", Key::Numpad9}, {"F1", Key::F1}, {"F12", Key::F12},
      {"NumpadEnter", Key::Enter}, {"NumpadPeriod", Key::NumpadDecimal}, {"NumpadDecimal", Key::NumpadDecimal},
      {"IntlBackslash", Key::IntlBackslash}, {"MetaRight", Key::MetaRight}, {"ContextMenu", Key::ContextMenu},
      {"Pause", Key::Pause}, {"Backquote", Key::Backquote}, {"Slash", Key::Slash}, {"Quote", Key::Quote}};
  for (const auto& [name, k] : want) EXPECT_EQ(codeToKey(name), k) << name;
  // Every key the viewer can name is found by its own name.
  for (std::size_t i = 0; i < std::size_t(Key::Shift); ++i) EXPECT_EQ(codeToKey(keyName(Key(i))), Key(i)) << i;
  // The generic modifiers are the host's, not names of the protocol.
  for (const char* bad : {"keya", "KEYA", "Key", "F13", "", "Numpad10", "KeyA ", "Shift", "Control", "Alt"})
    EXPECT_FALSE(codeToKey(bad)) << bad;
  // Left, right and generic forms of a modifier share one bit: Ctrl 1, Shift 2, Alt 4, Meta 8. The
  // modBits values expected further down are sums of these, so 13 is Ctrl, Alt and Meta.
  EXPECT_EQ(modifierMask(Key::ControlRight), 1u);
  EXPECT_EQ(modifierMask(Key::ShiftRight), 2u);
  EXPECT_EQ(modifierMask(Key::AltRight), 4u);
  EXPECT_EQ(modifierMask(Key::MetaRight), 8u);
  EXPECT_EQ(modifierMask(Key::Control), 1u);
  EXPECT_EQ(modifierMask(Key::KeyA), 0u);
  EXPECT_EQ(modifierMask(Key::ContextMenu), 0u);
}

TEST(ReconcileClick, Cases) {
  using omb::host::reconcileClick;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    int w, h;
    double px, py, x, y;
    std::int64_t ex, ey;
    // True when the result was taken from x and y. When false, the viewer's own pixels come back
    // with the fraction cut off, so 100.9 gives 100. A NaN or infinite ratio, or a width of 1,
    // leaves nothing to compare with and also ends there.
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
  // The last case has a ratio of 1e300, whose product fits no integer. The result must stop at the
  // largest int64 value, because converting such a double directly is undefined behaviour.
  for (const auto& c : cases) {
    auto r = reconcileClick(c.w, c.h, c.px, c.py, c.x, c.y);
    EXPECT_EQ(r.px, c.ex) << c.px << "," << c.x;
    EXPECT_EQ(r.py, c.ey) << c.py << "," << c.y;
    EXPECT_EQ(r.corrected, c.corrected) << c.px << "," << c.x;
  }
}

// ---- mouse ----

TEST_F(InputLogic, MovesLandWhereTheRulesSay) {
  // StartInputThread is not called here, so each action is injected inside the call itself and
  // fake.events() can be read straight afterwards without waiting.
  InputState in(fake, signals, clock, waker);
  in.setCaptureSize(1920, 1080);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // Pixel positions are clamped to 0..16383, not to the screen, and the fake records them as sent.
  // Fractions are cut towards zero (12.9 → 12, -0.9 → 0), infinity lands on the upper limit and
  // NaN on 0. The first case also carries a relative position, which agrees: 0.0521 × 1919 is
  // about 99.98.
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
    in.mouse(c.msg);
    auto ev = fake.events();
    ASSERT_EQ(ev.size(), 1u) << c.msg.dump();
    EXPECT_EQ(ev[0].kind, Injected::Move);
    EXPECT_EQ(ev[0].x, c.x) << c.msg.dump();
    EXPECT_EQ(ev[0].y, c.y) << c.msg.dump();
  }
  // Without a pixel position the relative one lands on the screen, rounded
  // to the nearest pixel.
  struct Rel {
    // Ratios are clamped to 0..1 before scaling, so 7 gives 1919 and -3 gives 0. A px that is not
    // a number voids the pixel position as a whole: py is 5 in that case, yet y decides, 0.25 ×
    // 1079 = 269.75 → 270. Missing, mistyped and NaN ratios read as 0, infinity as 1.
    Json msg;
    int x, y;
  } relCases[] = {
      {J(R"({"act":"move","x":0.5,"y":0.5})"), 960, 540},
      {J(R"({"act":"move","x":7,"y":-3})"), 1919, 0},
      {J(R"({"act":"move","px":"abc","py":5,"x":1,"y":0.25})"), 1919, 270},
      {J(R"({"act":"move"})"), 0, 0},
      {J(R"({"act":"move","x":"0.5","y":null})"), 0, 0},
      {Json{{"act", "move"}, {"x", nan}, {"y", inf}}, 0, 1079},
  };
  for (auto& c : relCases) {
    fake.clear();
    in.mouse(c.msg);
    auto ev = fake.events();
    ASSERT_EQ(ev.size(), 1u) << c.msg.dump();
    EXPECT_EQ(ev[0].kind, Injected::Move);
    EXPECT_EQ(ev[0].x, c.x) << c.msg.dump();
    EXPECT_EQ(ev[0].y, c.y) << c.msg.dump();
  }
  // No case above may count as a correction: either the two positions agree or there is only one
  // of them to go by.
  EXPECT_EQ(logCount("坐标自校"), 0);
}

TEST_F(InputLogic, ReconcileCorrectsAndLogsAtMostEveryTwoSeconds) {
  InputState in(fake, signals, clock, waker);
  in.setCaptureSize(1920, 1080);
  auto msg = J(R"({"act":"move","px":100,"py":50,"x":0.5,"y":0.5})");
  in.mouse(msg);
  ASSERT_EQ(fake.events().size(), 1u);
  EXPECT_EQ(fake.events()[0].x, 960);
  EXPECT_EQ(fake.events()[0].y, 540);
  EXPECT_EQ(logCount("坐标自校：控制端 px/py=(100,50) 与本机采集 1920x1080 反算 (960,540) 偏差过大，以本机为准"), 1);
  // Exactly 2000 ms after the first line is still too early; the next one needs more than that,
  // hence the extra millisecond below.
  clock += 2000;
  in.mouse(msg);
  EXPECT_EQ(logCount("坐标自校"), 1);
  clock += 1;
  in.mouse(msg);
  EXPECT_EQ(logCount("坐标自校"), 2);
  // Without a capture size the screen rectangle decides.
  InputState other(fake, signals, clock, waker);
  // Half of 1000 and half of 500 give 500 and 250, so the expected position can only come from
  // this rectangle and not from the 1920 × 1080 set on the other InputState.
  fake.rect = {0, 0, 1001, 501};
  fake.clear();
  other.mouse(msg);
  EXPECT_EQ(fake.events()[0].x, 500);
  EXPECT_EQ(fake.events()[0].y, 250);
  // The statistics tick brings the capture size.
  omb::host::InputSink& sink = other;
  // The healing tick carries the capture width and height as its arguments. With 201 × 101 the
  // ratio 0.5 gives 0.5 × 200 = 100 and 0.5 × 100 = 50, which matches the viewer's pixels. The old
  // rectangle would have given 500 and 250.
  sink.healStuckMouseButton(201, 101);
  sink.healStuckMouseButton(0, 0);  // no capturer this tick: the last size stands
  fake.clear();
  other.mouse(msg);
  EXPECT_EQ(fake.events()[0].x, 100);
  EXPECT_EQ(fake.events()[0].y, 50);
}

TEST_F(InputLogic, MovesAndCursorHonourTheScreenOrigin) {
  InputState in(fake, signals, clock, waker);
  // The rectangle is left, top, width, height, and a screen left of the main one has a negative
  // left edge. Positions are worked out within the screen first and then shifted: 10 − 100 = -90,
  // 5 + 20 = 25, and a ratio of 1 gives 1919 − 100 = 1819.
  fake.rect = {-100, 20, 1920, 1080};
  in.mouse(J(R"({"act":"move","px":10,"py":5})"));
  in.mouse(J(R"({"act":"move","x":1,"y":0})"));
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].x, -90);
  EXPECT_EQ(ev[0].y, 25);
  EXPECT_EQ(ev[1].x, 1819);
  EXPECT_EQ(ev[1].y, 20);
  // The way back takes the origin off again: -90 + 100 = 10 and 25 − 20 = 5. If the position
  // cannot be read, the answer is (-1, -1), whatever coordinates came with the failure.
  fake.cursor = {-90, 25, true};
  EXPECT_EQ(in.cursor(), std::make_pair(10, 5));
  fake.cursor = {0, 0, false};
  EXPECT_EQ(in.cursor(), std::make_pair(-1, -1));
}

TEST_F(InputLogic, ButtonsWheelAndBookkeeping) {
  InputState in(fake, signals, clock, waker);
  using BV = std::vector<std::pair<PointerButton, bool>>;
  // The rows run in order on one InputState, so the bits add up. Protocol buttons 0, 1, 2 are
  // left, middle, right, but the bits are left 1, right 2, middle 4. Pressing all three gives 1,
  // 5, 7, and releasing the middle one leaves 3. A btn of 1.9 is cut to 1; one out of range
  // injects nothing and changes no bit.
  struct Case {
    const char* msg;
    BV injected;
    std::uint32_t bits;  // btnBits after
  } cases[] = {
      {R"({"act":"down","btn":0})", {{PointerButton::left, true}}, 1},
      {R"({"act":"down","btn":1})", {{PointerButton::middle, true}}, 5},
      {R"({"act":"down","btn":2})", {{PointerButton::right, true}}, 7},
      {R"({"act":"up","btn":1.9})", {{PointerButton::middle, false}}, 3},
      {R"({"act":"up","btn":2})", {{PointerButton::right, false}}, 1},
      {R"({"act":"down","btn":7})", {}, 1},
      {R"({"act":"down","btn":-1})", {}, 1},
      {R"({"act":"down","btn":1e300})", {}, 1},
      {R"({"act":"up"})", {{PointerButton::left, false}}, 0},  // missing btn reads as 0
  };
  for (const auto& c : cases) {
    fake.clear();
    in.mouse(J(c.msg));
    EXPECT_EQ(fake.events().size(), c.injected.size()) << c.msg;
    EXPECT_EQ(fake.buttons(), c.injected) << c.msg;
    EXPECT_EQ(in.btnBits(), c.bits) << c.msg;
  }

  // A press with a position moves there first.
  fake.clear();
  in.mouse(J(R"({"act":"down","btn":0,"px":30,"py":40})"));
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, Injected::Move);
  EXPECT_EQ(ev[0].x, 30);
  EXPECT_EQ(ev[1].kind, Injected::Button);
  EXPECT_EQ(ev[1].button, PointerButton::left);
  EXPECT_TRUE(ev[1].down);
  EXPECT_TRUE(in.mouseDown());
  // One coordinate is enough for the message to count as having a position: x alone still moves
  // the pointer before the release.
  fake.clear();
  in.mouse(J(R"({"act":"up","btn":0,"x":0.5})"));
  ev = fake.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, Injected::Move);
  EXPECT_EQ(ev[0].x, 960);
  EXPECT_EQ(ev[1].kind, Injected::Button);
  EXPECT_EQ(ev[1].button, PointerButton::left);
  EXPECT_FALSE(ev[1].down);
  EXPECT_FALSE(in.mouseDown());

  // Just the sign of dy counts, and each message is one step: -3 and -1e308 both give -1. Zero, a
  // missing dy and a string all give +1.
  struct Wheel {
    const char* msg;
    int steps;
  } wheels[] = {{R"({"act":"wheel","dy":-3})", -1}, {R"({"act":"wheel"})", 1}, {R"({"act":"wheel","dy":0})", 1},
                {R"({"act":"wheel","dy":"-1"})", 1}, {R"({"act":"wheel","dy":-1e308})", -1}};
  for (const auto& w : wheels) {
    fake.clear();
    in.mouse(J(w.msg));
    ev = fake.events();
    ASSERT_EQ(ev.size(), 1u) << w.msg;
    EXPECT_EQ(ev[0].kind, Injected::Wheel);
    EXPECT_EQ(ev[0].steps, w.steps) << w.msg;
  }
  fake.clear();
  // The act must match exactly, including its case. An unknown one injects nothing, even when a
  // usable position comes with it.
  for (const char* m : {R"({"act":"fly"})", R"({"act":5})", R"({})", R"({"act":"MOVE","x":1})"}) in.mouse(J(m));
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(InputLogic, CaptureWakesFollowTheAct) {
  InputState in(fake, signals, clock, waker);
  // The order of the rows matters. A move wakes the capture only while a button is held, so the
  // same kind of move gives 0 before the press, 1 during the drag and 0 after the release.
  struct Case {
    const char* msg;
    int wakes;
  } cases[] = {
      {R"({"act":"move","x":0.1,"y":0.1})", 0}, {R"({"act":"wheel"})", 1}, {R"({"act":"down","btn":0})", 1},
      {R"({"act":"move","x":0.2,"y":0.1})", 1}, {R"({"act":"up","btn":0})", 1}, {R"({"act":"move","x":0.3,"y":0.1})", 0},
      {R"({"act":"fly"})", 0},
  };
  for (const auto& c : cases) {
    int before = waker.wakes.load();
    in.mouse(J(c.msg));
    EXPECT_EQ(waker.wakes.load() - before, c.wakes) << c.msg;
  }
  // A known key wakes the capture once; a code that is dropped does not wake it at all.
  int before = waker.wakes.load();
  in.key(J(R"({"code":"KeyQ","down":true})"));
  in.key(J(R"({"code":"Nope","down":true})"));
  EXPECT_EQ(waker.wakes.load() - before, 1);
}

// The wake comes after the press reached the desktop: a grab it triggers can
// show the press's effect.
TEST_F(InputLogic, CaptureWakesAfterTheQueuedInjection) {
  // Records at each wake how many injections the fake had already seen. It is declared before the
  // InputState so that it outlives the input thread that calls it.
  struct Checking final : omb::host::CaptureWaker {
    FakeInjector* fake = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> seen;  // injections made when each wake came
    void wake() override {
      std::lock_guard lk(mu);
      seen.push_back(fake->events().size());
      cv.notify_all();
    }
  } checking;
  checking.fake = &fake;
  InputState in(fake, signals, clock, checking);
  in.StartInputThread();
  // The gate is closed before anything is sent, so the thread is sure to be stuck in its first
  // injection while the rest queues up. Without it the thread could finish early and the order
  // would depend on timing.
  fake.closeGate();
  in.mouse(J(R"({"act":"down","btn":0,"x":0.5,"y":0.5})"));  // a move and a press
  ASSERT_TRUE(fake.waitBlocked());
  // Queued while the first wake still waits: one more wake comes behind it.
  in.key(J(R"({"code":"KeyQ","down":true})"));
  EXPECT_LE(in.pendingInjections(), 3u);
  fake.openGate();
  // Declared after the InputState, so this lock is released before that object ends its thread.
  // The other way round, a wake waiting for the mutex could hold up the shutdown for good.
  std::unique_lock lk(checking.mu);
  ASSERT_TRUE(checking.cv.wait_for(lk, std::chrono::seconds(10), [&] { return checking.seen.size() == 2; }));
  // The first wake comes after the move and the press, the second after the key as well. A wake
  // made directly by the caller would have seen 0 injections, because the gate was still closed.
  EXPECT_EQ(checking.seen, (std::vector<std::size_t>{2, 3}));
}

// ---- keys ----

TEST_F(InputLogic, ModifiersFollowTheViewer) {
  using KV = std::vector<std::pair<Key, bool>>;
  // Ctrl, Shift and Alt are injected as their generic keys whichever side the viewer pressed. Meta
  // has no generic form here, so the left key stands for both sides.
  constexpr Key Ctrl = Key::Control, Shift = Key::Shift, Alt = Key::Alt, Win = Key::MetaLeft;
  // The keys are the exact sequence one message injects, in order; mods is modBits() once it has
  // been handled.
  struct Step {
    const char* msg;
    KV keys;
    std::uint32_t mods;
  };
  // Each message's flags state which modifiers should be held, and the difference is injected
  // before the key itself; an absent flag means released. So a KeyA release without ctrl lets Ctrl
  // go first. For a modifier's own key, down overrules its flag: ShiftRight pressed with shift
  // false still presses Shift. A flag that is not a boolean is false, so "down":"yes" becomes a
  // release.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ctrl+a",
       {{R"({"code":"KeyA","down":true,"ctrl":true})", {{Ctrl, true}, {Key::KeyA, true}}, 1},
        {R"({"code":"KeyA","down":false})", {{Ctrl, false}, {Key::KeyA, false}}, 0}}},
      {"right shift presses the generic key only",
       {{R"({"code":"ShiftRight","down":true,"shift":false})", {{Shift, true}}, 2},
        {R"({"code":"ShiftRight","down":false,"shift":true})", {{Shift, false}}, 0}}},
      {"right ctrl, alt and win",
       {{R"({"code":"ControlRight","down":true})", {{Ctrl, true}}, 1},
        {R"({"code":"AltRight","down":true,"ctrl":true})", {{Alt, true}}, 5},
        {R"({"code":"MetaRight","down":true,"ctrl":true,"alt":true})", {{Win, true}}, 13},
        {R"({"code":"KeyX","down":true})", {{Ctrl, false}, {Alt, false}, {Win, false}, {Key::KeyX, true}}, 0}}},
      {"press order ctrl shift alt win",
       {{R"({"code":"KeyB","down":true,"meta":true,"alt":true,"shift":true,"ctrl":true})",
         {{Ctrl, true}, {Shift, true}, {Alt, true}, {Win, true}, {Key::KeyB, true}}, 15}}},
      {"mistyped flags read as false",
       {{R"({"code":"KeyC","down":"yes","ctrl":1})", {{Key::KeyC, false}}, 0}}},
  };
  for (const auto& c : cases) {
    // A fresh InputState for each case, because modifiers still held at the end of one would add
    // releases to the first step of the next.
    InputState in(fake, signals, clock, waker);
    for (const auto& s : c.steps) {
      fake.clear();
      in.key(J(s.msg));
      EXPECT_EQ(fake.keys(), s.keys) << c.name << ": " << s.msg;
      EXPECT_EQ(in.modBits(), s.mods) << c.name << ": " << s.msg;
    }
  }
}

TEST_F(InputLogic, AliasesPressAndReleaseTheSameKey) {
  InputState in(fake, signals, clock, waker);
  in.key(J(R"({"code":"NumpadEnter","down":true})"));
  in.key(J(R"({"code":"Enter","down":false})"));
  in.key(J(R"({"code":"NumpadPeriod","down":true})"));
  fake.clear();
  // Despite its name this also lets go of ordinary keys still held, and does so before the
  // modifiers. That is how the test sees which keys the bookkeeping believes are down.
  in.releaseModifiers();
  auto keys = fake.keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], std::make_pair(Key::NumpadDecimal, false));  // the one still held
  // The press came in as NumpadEnter and the release as Enter, yet nothing is left to release,
  // since both are recorded under the same key.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), std::make_pair(Key::Enter, false)), 0);
}

TEST_F(InputLogic, UnknownCodeDroppedAndLoggedOncePerFiveSeconds) {
  InputState in(fake, signals, clock, waker);
  in.key(J(R"({"code":"Lang1","down":true})"));
  in.key(J(R"({"code":"Lang2","down":true})"));
  EXPECT_TRUE(fake.events().empty());
  EXPECT_EQ(logCount("未识别的按键 code=\"Lang1\"，已丢弃（需要在 codeToVK 里补映射）"), 1);
  // Both codes were dropped but one line was written: the five seconds hold for unknown codes as a
  // whole, not for each code separately.
  EXPECT_EQ(logCount("未识别的按键"), 1);
  clock += 5001;
  in.key(J(R"({"code":"Lang2","down":true})"));
  EXPECT_EQ(logCount("未识别的按键 code=\"Lang2\""), 1);
  clock += 6000;
  in.key(J(R"({"down":true})"));
  in.key(J(R"({"code":7})"));
  EXPECT_EQ(logCount("未识别的按键"), 2);  // empty and mistyped codes are silent
  // A hostile code is quoted with escapes and cut short.
  in.key(Json{{"code", std::string("a\"\n\x01") + std::string(5000, 'z')}});
  // That this line was written at all, with the clock standing still, shows that the empty and
  // mistyped codes before it did not use up the five-second allowance.
  auto lines = omb::logRecent();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"(code="a\"\n\x01zz)"), std::string::npos) << lines.back();
  EXPECT_LT(lines.back().size(), 400u);
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(InputLogic, ReleasesOnKeysResetCtrlAndSessionEnd) {
  // The order is part of the check, as whole vectors are compared below. All eleven modifier keys
  // are sent up whether or not they are recorded as held; this test presses just Ctrl and Shift.
  std::vector<std::pair<Key, bool>> releaseList;
  for (Key k : {Key::Shift, Key::Control, Key::Alt, Key::MetaLeft, Key::MetaRight, Key::ShiftLeft, Key::ShiftRight,
                Key::ControlLeft, Key::ControlRight, Key::AltLeft, Key::AltRight})
    releaseList.emplace_back(k, false);
  for (const char* which : {"keys.reset", "ctrl", "session.end"}) {
    InputState in(fake, signals, clock, waker);
    in.key(J(R"({"code":"KeyA","down":true,"ctrl":true,"shift":true})"));
    in.key(J(R"({"code":"KeyA","down":true,"ctrl":true,"shift":true})"));  // a repeat
    in.mouse(J(R"({"act":"down","btn":0})"));
    in.mouse(J(R"({"act":"down","btn":2})"));
    // The viewer's record is left and right (1 + 2 = 3), while the system reports left and middle
    // (1 + 4 = 5). The two differ on purpose: "ctrl" releases all that the system reports, left
    // and middle, and the session's end releases what is in both, 3 & 5 = 1, left alone.
    fake.physicalButtons = 1 | 4;  // left, and a middle button the local user holds
    fake.clear();
    std::string w = which;
    if (w == "keys.reset") in.releaseModifiers();
    if (w == "ctrl") {
      in.releaseModifiers();
      in.releaseMouseButtons();
    }
    if (w == "session.end") in.sessionEnded();
    auto want = releaseList;
    want.insert(want.begin(), {Key::KeyA, false});  // the held letter goes up first
    EXPECT_EQ(fake.keys(), want) << which;
    EXPECT_EQ(in.modBits(), 0u);
    auto ups = fake.buttons();
    using BV = std::vector<std::pair<PointerButton, bool>>;
    // Resetting the keys must not end a drag: the buttons stay down and both stay recorded.
    if (w == "keys.reset") {
      EXPECT_TRUE(ups.empty());
      EXPECT_EQ(in.btnBits(), 3u);
    } else if (w == "ctrl") {  // every button the system reports down
      EXPECT_EQ(ups, (BV{{PointerButton::left, false}, {PointerButton::middle, false}}));
      EXPECT_EQ(in.btnBits(), 0u);
      EXPECT_FALSE(in.mouseDown());
    } else {  // only what the viewer pressed
      EXPECT_EQ(ups, (BV{{PointerButton::left, false}}));
      EXPECT_EQ(in.btnBits(), 0u);
      EXPECT_FALSE(in.mouseDown());
    }
    fake.physicalButtons = 0;
    fake.clear();
  }
}

// ---- healing ----

TEST_F(InputLogic, StuckButtonHealedAfterFiveSecondsOfSilence) {
  InputState in(fake, signals, clock, waker);
  in.mouse(J(R"({"act":"down","btn":0})"));
  fake.physicalButtons = 1;
  fake.clear();
  // 4999 ms is just short of the limit and must change nothing. The next step brings the silence
  // to 6000 ms, the six seconds the log line reports. The second half of the test shows that
  // exactly 5000 ms is enough.
  clock += 4999;
  in.healStuckMouseButton(1920, 1080);
  EXPECT_TRUE(fake.events().empty());
  EXPECT_EQ(in.btnBits(), 1u);
  clock += 1001;
  in.healStuckMouseButton(1920, 1080);
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Injected::Button);
  EXPECT_EQ(ev[0].button, PointerButton::left);
  EXPECT_FALSE(ev[0].down);
  EXPECT_EQ(in.btnBits(), 0u);
  EXPECT_EQ(logCount("鼠标键卡住（bits=1，6 秒没有控制端输入），已补发抬起"), 1);
  // The first tick cleared the bookkeeping, so a second one finds nothing to do, although the fake
  // still reports the button as down.
  in.healStuckMouseButton(1920, 1080);
  EXPECT_EQ(fake.events().size(), 1u);

  // Not down any more by the system's account: bookkeeping cleared, nothing injected.
  in.mouse(J(R"({"act":"down","btn":2})"));
  fake.physicalButtons = 0;
  fake.clear();
  clock += 5000;
  in.healStuckMouseButton(1920, 1080);
  EXPECT_TRUE(fake.events().empty());
  EXPECT_EQ(in.btnBits(), 0u);
  EXPECT_EQ(logCount("鼠标键卡住"), 1);
}

TEST_F(InputLogic, HeldKeysOfASilentViewerAreReleased) {
  InputState in(fake, signals, clock, waker);
  in.key(J(R"({"code":"KeyW","down":true,"shift":true})"));
  clock += 3000;
  in.key(J(R"({"code":"KeyW","down":true,"shift":true})"));  // repeats keep it alive
  // The silence is counted from the last message, not from the first press. Here 7000 ms have
  // passed since the press but 4000 since the repeat, so nothing happens; one more second makes it
  // 5000 and the keys go up.
  clock += 4000;
  fake.clear();
  in.healStuckMouseButton(1920, 1080);
  EXPECT_TRUE(fake.events().empty());
  clock += 1000;
  in.healStuckMouseButton(1920, 1080);
  auto keys = fake.keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], std::make_pair(Key::KeyW, false));
  EXPECT_NE(std::find(keys.begin(), keys.end(), std::make_pair(Key::Shift, false)), keys.end());
  EXPECT_EQ(in.modBits(), 0u);
  EXPECT_EQ(logCount("按键卡住"), 1);
  fake.clear();
  clock += 10000;
  in.healStuckMouseButton(1920, 1080);  // nothing held: nothing to do
  EXPECT_TRUE(fake.events().empty());
}

// ---- failures ----

TEST_F(InputLogic, FailuresRetriedCountedAndReported) {
  InputState in(fake, signals, clock, waker);
  // Access denied twice: one retry after a forced desktop check, one UIPI notice.
  const auto denied = fail(InjectFailure::blockedByPrivilege, 5);
  // Each injection attempt takes the next queued result, and once the list is empty attempts
  // succeed. Two entries therefore make both the first try and its retry fail.
  fake.results = {denied, denied};
  EXPECT_FALSE(in.KeyEvent(Key::KeyA, true));
  EXPECT_EQ(fake.events().size(), 2u);
  EXPECT_EQ(fake.binds, 1);
  EXPECT_EQ(in.injectFailCount(), 2u);
  EXPECT_EQ(in.lastInjectError(), 5);
  // The log is written at the first failure, before the retry, so it says 1 although the counter
  // ends at 2. The same holds for the totals 4 and 10 further down.
  EXPECT_EQ(logCount("输入注入失败（累计 1 次，errno=5 拒绝访问（UIPI）：前台窗口以管理员权限运行，普通权限注入被系统拦下｜前台: 任务管理器 (Taskmgr.exe)）"), 1);
  EXPECT_EQ(logCount("输入注入失败"), 1);
  ASSERT_EQ(signals.messages().size(), 1u);
  EXPECT_EQ(signals.messages()[0], (Json{{"t", "session.uipi"}, {"window", "任务管理器 (Taskmgr.exe)"}}));

  // The retry succeeds: one failure, no new log within 5 s.
  fake.results = {fail(InjectFailure::desktopUnavailable, 6)};
  // The call reports success because the retry worked, but the failed first try still counts,
  // taking the total from 2 to 3.
  EXPECT_TRUE(in.KeyEvent(Key::KeyA, false));
  EXPECT_EQ(in.injectFailCount(), 3u);
  EXPECT_EQ(logCount("输入注入失败"), 1);

  // Each step of 5000 ms opens the log again. The counter stood at 3 and each failed action below
  // adds two, so the lines are written at totals 4, 6, 8 and 10.
  clock += 5000;
  fake.results = {fail(InjectFailure::notInputDesktop, 0), fail(InjectFailure::other, 87)};
  in.MouseWheel(1);
  EXPECT_EQ(logCount("输入注入失败（累计 4 次，errno=0 没有错误码：线程桌面不是当前输入桌面）"), 1);
  clock += 5000;
  fake.results = {fail(InjectFailure::desktopUnavailable, 6), fail(InjectFailure::other, 87)};
  in.MouseWheel(1);
  EXPECT_EQ(logCount("errno=6 句柄无效：输入桌面已销毁"), 1);
  clock += 5000;
  fake.results = {fail(InjectFailure::other, 87), fail(InjectFailure::other, 87)};
  in.MouseWheel(1);
  EXPECT_EQ(logCount("errno=87 ）"), 1);
  // The system's own words, when it gave some, stand in for the reason.
  clock += 5000;
  // The line break at the end of the system's message must be trimmed, or the closing bracket
  // would land on a line of its own.
  fake.results = {fail(InjectFailure::other, 87, "参数错误。\r\n"), fail(InjectFailure::other, 87)};
  in.MouseMovePx(5, 5);
  EXPECT_EQ(logCount("输入注入失败（累计 10 次，errno=87 参数错误。）"), 1);
  EXPECT_EQ(in.lastInjectError(), 87);

  // UIPI notices at most every 15 s.
  clock += 5000;  // 25 s after the first notice
  fake.results = {denied, denied};
  in.MouseWheel(1);
  EXPECT_EQ(signals.messages().size(), 2u);
  // This is 30 s after the first notice but only 5 s after the second, so the viewer is not told
  // again.
  clock += 5000;
  fake.results = {denied, denied};
  in.MouseWheel(1);
  EXPECT_EQ(signals.messages().size(), 2u);
}

TEST_F(InputLogic, DesktopBindingIsCheckedAtMostEvery1500msAndRebindsAreLogged) {
  InputState in(fake, signals, clock, waker);
  fake.binding = {.ok = true, .rebound = true, .assignError = {}, .name = "Winlogon", .previous = "Default"};
  EXPECT_TRUE(in.ensureInputDesktop(false));
  EXPECT_EQ(logCount("输入桌面已重新绑定：\"Winlogon\"（原 \"Default\"，线程 "), 1);
  // From here the fake reports a successful check without a rebind. The call 1499 ms later must
  // not even reach it, which is why binds stays at 1; a forced call ignores the interval.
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
  // A failed check is not remembered for 1500 ms: the clock stands still between the two calls
  // below, yet both reach the fake, taking binds from 3 to 5. Only the one that brings an
  // assignError adds to the failure count.
  fake.binding = {.ok = false,
                  .rebound = false,
                  .assignError = omb::host::InjectError{InjectFailure::blockedByPrivilege, 5, {}},
                  .name = {},
                  .previous = {}};
  EXPECT_FALSE(in.ensureInputDesktop(false));  // invalid now: checked again at once
  EXPECT_EQ(in.injectFailCount(), 1u);
  fake.binding = {.ok = false, .rebound = false, .assignError = {}, .name = {}, .previous = {}};
  EXPECT_FALSE(in.ensureInputDesktop(false));
  EXPECT_EQ(in.injectFailCount(), 1u);  // the desktop could not even be opened: not counted
  EXPECT_EQ(fake.binds, 5);
}

// ---- the thread and its queue ----

TEST_F(InputLogic, ThreadInjectsInArrivalOrderOffTheCallersThread) {
  // Held by pointer so that the test can destroy it before reading the events. Destruction is the
  // point at which the whole queue is known to have been injected.
  auto state = std::make_unique<InputState>(fake, signals, clock, waker);
  state->StartInputThread();
  // A second start must do nothing. Two threads taking from one queue could swap actions; the
  // single start line in the log is checked at the end.
  state->StartInputThread();
  for (int i = 0; i < 200; ++i) {  // fits the queue even before the thread starts taking
    state->mouse(Json{{"act", "move"}, {"px", i}, {"py", 0}});
    state->key(Json{{"code", "KeyA"}, {"down", i % 2 == 0}});
  }
  state.reset();  // drains the queue before the thread ends
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 400u);
  // Each round sent a move and then a key, so event 2i is the move to x = i and 2i + 1 its key.
  // This also shows that successive moves are not merged into one.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ev[std::size_t(2 * i)].x, i);
    EXPECT_EQ(ev[std::size_t(2 * i + 1)].down, i % 2 == 0);
    EXPECT_NE(ev[std::size_t(2 * i)].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(logCount("输入线程已启动（tid="), 1);
  EXPECT_EQ(logCount("），所有键鼠注入串行走这条线程"), 1);
}

TEST_F(InputLogic, FullQueueInjectsInPlaceBehindTheBacklog) {
  InputState in(fake, signals, clock, waker);
  in.StartInputThread();
  fake.closeGate();
  in.MouseWheel(1);  // taken by the thread, which then waits at the gate
  ASSERT_TRUE(fake.waitBlocked());
  // The wheel action has already left the queue, so these 512 moves fill it exactly and none of
  // them counts as an overflow.
  for (int i = 0; i < 512; ++i) in.MouseMovePx(i, 1);
  EXPECT_EQ(in.queueFullCount(), 0u);
  // No room: the caller injects itself, after the action in flight and the
  // whole backlog, so the release cannot overtake anything.
  std::thread::id caller;
  // The injection has to be made from a second thread, because it waits for the backlog, and the
  // gate holding that backlog is opened by the test thread.
  std::thread t([&] {
    caller = std::this_thread::get_id();
    in.KeyEvent(Key::KeyB, true);
    in.KeyEvent(Key::KeyB, false);
  });
  // Waits up to 15 s (3000 × 5 ms) for the caller to find the queue full. The gate must stay
  // closed until then, or the queue would drain and the case under test would never arise.
  for (int i = 0; i < 3000 && in.queueFullCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(in.queueFullCount(), 1u);
  EXPECT_EQ(logCount("输入队列已满（累计丢弃 1 次），本次就地注入"), 1);
  fake.openGate();
  t.join();
  // The join covers the caller, but the last key release may still be with the input thread. All
  // is done at 1 wheel + 512 moves + 2 key events = 515, so the full queue cost no action.
  for (int i = 0; i < 3000 && fake.events().size() < 515; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ev = fake.events();
  ASSERT_EQ(ev.size(), 515u);
  EXPECT_EQ(ev[0].kind, Injected::Wheel);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(ev[std::size_t(1 + i)].x, i);
  EXPECT_EQ(ev[513].key, Key::KeyB);
  EXPECT_TRUE(ev[513].down);
  EXPECT_FALSE(ev[514].down);
  EXPECT_EQ(ev[513].thread, caller);
  EXPECT_EQ(logCount("输入队列已满"), 1);
}

// ---- hostile traffic ----

TEST_F(InputLogic, FloodOfHostileMessagesLeavesNothingHeld) {
  auto state = std::make_unique<InputState>(fake, signals, clock, waker);
  InputState& in = *state;
  in.StartInputThread();
  // A fixed seed, so a failure can be repeated with the same messages.
  std::mt19937 rng(7);
  // One pool serves all fields, so each can get the wrong type, a value out of range, NaN or
  // infinity as well as a usable number.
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
    // Of ten messages about five are mouse, four are keys and one releases everything, so releases
    // also fall in the middle of presses and drags.
    if (kind < 5) {
      Json m = {{"t", "mouse"}, {"act", pick(acts)}};
      for (const char* k : {"px", "py", "x", "y", "btn", "dy"}) {
        if (rng() % 2) m[k] = pick(values);
      }
      in.mouse(m);
    } else if (kind < 9) {
      Json m = {{"t", "key"}, {"code", pick(codes)}};
      for (const char* k : {"down", "ctrl", "shift", "alt", "meta"}) {
        // Two in three flags are real booleans. With purely random values most would read as false
        // and few keys would ever be pressed.
        if (rng() % 2) m[k] = rng() % 3 ? Json(bool(rng() % 2)) : pick(values);
      }
      in.key(m);
    } else {
      in.releaseModifiers();
    }
  }
  in.sessionEnded();
  EXPECT_EQ(in.modBits(), 0u);
  EXPECT_EQ(in.btnBits(), 0u);
  state.reset();  // drains the queue
  // Replays the injected keys and keeps the last state of each one. The check is on what reached
  // the desktop, not on the InputState's own record, which was checked above.
  std::map<Key, bool> down;
  for (auto [k, d] : fake.keys()) down[k] = d;
  for (auto [k, d] : down) EXPECT_FALSE(d) << omb::host::keyName(k) << " left down";
  // Keeps the test from passing emptily: if nearly all messages were dropped, no key would be left
  // down either.
  EXPECT_GT(fake.events().size(), 10000u);
}

}  // namespace
