// The input logic driving a real X server (a private Xvfb) through the XTest
// back end, observed by a separate X client.
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/input/input_state.h"
#include "tests/host_input/fake_injector.h"
#include "tests/host_input/input_cases.h"
#include "tests/host_input/x_event_recorder.h"
#include "tests/support/xvfb.h"

using omb::Json;
using omb::host::InputState;
using omb::host::Key;
using omb::host::PointerButton;
using omb::test::XEvent;

namespace {

// Drives InputState with JSON messages and checks what a real X server then reports. Messages go
// through the injector, while a recorder on a separate connection sees the events and asks the
// server for pointer, mask and key state. The two connections are not synchronised, so the tests
// wait for an expected event, or poll, before they compare. The clock is fake, so a timeout is
// crossed by adding milliseconds. Two tests also call the injector directly.
constexpr int kW = 1280, kH = 720;

class InputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    omb::logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    // One test counts log lines and others search them, so lines left by an earlier test must go
    // first.
    omb::logClearRecent();
    // Without an X server the tests skip rather than fail. TearDown still runs then, with the
    // three pointers null, which reset() accepts.
    if (!xvfb.ok()) GTEST_SKIP() << "no X server for this test: " << xvfb.error();
    std::string err;
    injector = omb::host::createInputInjector({.display = xvfb.display()}, &err);
    ASSERT_TRUE(injector) << err;
    recorder = std::make_unique<omb::test::XEventRecorder>(xvfb.display());
    ASSERT_TRUE(recorder->ok());
    input = std::make_unique<InputState>(*injector, signals, clock, waker);
    // The capture size equals the Xvfb screen, so the tests can expect message pixels unchanged at
    // the root: px 200, py 150 arrives as 200, 150.
    input->setCaptureSize(kW, kH);
    input->StartInputThread();
  }
  void TearDown() override {
    // InputState was built on *injector, so it goes before the injector does.
    input.reset();
    recorder.reset();
    injector.reset();
  }
  // The move travels on another connection and may not be handled yet when the first query is
  // answered, so it asks up to 1000 times, 10 ms apart, about ten seconds in all.
  bool pointerAt(int x, int y) {
    for (int i = 0; i < 1000; ++i) {
      int px = -1, py = -1;
      if (recorder->pointer(&px, &py, nullptr) && px == x && py == y) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void key(const char* code, bool down, bool shift = false, bool ctrl = false) {
    input->key(Json{{"t", "key"}, {"code", code}, {"down", down}, {"shift", shift}, {"ctrl", ctrl}});
  }
  // Builds a predicate for waitFor that holds once at least n events of this type and detail are
  // recorded. It counts from the last clear(), so an older match satisfies it at once.
  static auto count(std::uint8_t type, std::uint8_t detail, std::size_t n) {
    return [=](const std::vector<XEvent>& ev) {
      std::size_t c = 0;
      for (const auto& e : ev) c += e.type == type && e.detail == detail;
      return c >= n;
    };
  }

  omb::test::Xvfb xvfb{kW, kH};
  std::unique_ptr<omb::host::InputInjector> injector;
  std::unique_ptr<omb::test::XEventRecorder> recorder;
  omb::test::FakeClock clock{1'700'000'000'000};
  omb::test::RecordingSender signals;
  omb::test::CountingWaker waker;
  std::unique_ptr<InputState> input;
};

TEST_F(InputX11, MovesLandOnTheRequestedPixel) {
  for (const auto& c : omb::test::moveCases(kW, kH)) {
    input->mouse(c.msg);
    EXPECT_TRUE(pointerAt(c.x, c.y)) << c.msg.dump();
    EXPECT_EQ(input->cursor(), std::make_pair(c.x, c.y));
  }
}

TEST_F(InputX11, ClicksAndWheelReachAClient) {
  input->mouse(Json{{"act", "down"}, {"btn", 0}, {"px", 200}, {"py", 150}});
  input->mouse(Json{{"act", "up"}, {"btn", 0}, {"px", 200}, {"py", 150}});
  ASSERT_TRUE(recorder->waitFor(count(XCB_BUTTON_RELEASE, 1, 1)));
  const XEvent* press = nullptr;
  for (const auto& e : recorder->events()) {
    if (e.type == XCB_BUTTON_PRESS && e.detail == 1) press = &e;
  }
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(press->x, 200);
  EXPECT_EQ(press->y, 150);

  recorder->clear();
  // Message button 2 must come out as X button 3, and button 1 as X button 2. A wheel message
  // gives one click whatever its size: dy -3 is a single press and release of button 5, dy 2 of
  // button 4.
  input->mouse(Json{{"act", "down"}, {"btn", 2}});
  input->mouse(Json{{"act", "up"}, {"btn", 2}});
  input->mouse(Json{{"act", "down"}, {"btn", 1}});
  input->mouse(Json{{"act", "up"}, {"btn", 1}});
  input->mouse(Json{{"act", "wheel"}, {"dy", -3}});
  input->mouse(Json{{"act", "wheel"}, {"dy", 2}});
  // Button 4 is the last thing sent and events arrive in order, so its release means the rest is
  // already recorded.
  ASSERT_TRUE(recorder->waitFor(count(XCB_BUTTON_RELEASE, 4, 1)));
  std::vector<std::pair<int, int>> seen;
  for (const auto& e : recorder->events()) {
    if (e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE) seen.emplace_back(e.type, e.detail);
  }
  std::vector<std::pair<int, int>> want = {{4, 3}, {5, 3}, {4, 2}, {5, 2}, {4, 5}, {5, 5}, {4, 4}, {5, 4}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(input->btnBits(), 0u);
}

TEST_F(InputX11, TypedStringReachesAClient) {
  for (const auto& k : omb::test::typedKeys()) {
    if (k.shift) key("ShiftLeft", true, true);
    key(k.code, true, k.shift);
    key(k.code, false, k.shift);
    if (k.shift) key("ShiftLeft", false, false);
  }
  const std::string& want = omb::test::kTypedText;
  EXPECT_TRUE(recorder->waitFor([&](const std::vector<XEvent>&) { return recorder->typedText().size() >= want.size(); }));
  EXPECT_EQ(recorder->typedText(), want);
  EXPECT_TRUE(recorder->keysDown().empty());
}

TEST_F(InputX11, KeysResetReleasesModifiersAndHeldKeys) {
  key("ControlLeft", true, false, true);
  key("ShiftRight", true, true, true);
  key("KeyA", true, true, true);
  int kcA = recorder->keycodeOf('a');
  ASSERT_NE(kcA, 0);
  // KeyA was sent last, so once its press is seen both modifiers are down too and the mask can be
  // read once.
  ASSERT_TRUE(recorder->waitFor(count(XCB_KEY_PRESS, std::uint8_t(kcA), 1)));
  std::uint16_t mask = 0;
  ASSERT_TRUE(recorder->pointer(nullptr, nullptr, &mask));
  EXPECT_TRUE(mask & XCB_MOD_MASK_SHIFT);
  EXPECT_TRUE(mask & XCB_MOD_MASK_CONTROL);
  EXPECT_EQ(recorder->keysDown().size(), 3u);

  input->releaseModifiers();
  ASSERT_TRUE(recorder->waitFor(count(XCB_KEY_RELEASE, std::uint8_t(kcA), 1)));
  bool clear = false;
  // The release of A may be seen before the modifiers are up, so the server's key state and mask
  // are polled until both are clear.
  for (int i = 0; i < 1000 && !clear; ++i) {
    clear = recorder->keysDown().empty() && recorder->pointer(nullptr, nullptr, &mask) &&
            (mask & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL)) == 0;
    if (!clear) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(clear);
  EXPECT_EQ(input->modBits(), 0u);
}

TEST_F(InputX11, ButtonLeftDownBySilentViewerIsHealed) {
  input->mouse(Json{{"act", "down"}, {"btn", 0}, {"px", 10}, {"py", 10}});
  ASSERT_TRUE(recorder->waitFor(count(XCB_BUTTON_PRESS, 1, 1)));
  EXPECT_EQ(input->MouseButtonDown(), 1u);
  // Four seconds of silence must leave the button alone; the further two make six, which is when
  // the release is expected and what the log line states.
  clock += 4000;
  input->healStuckMouseButton(kW, kH);
  EXPECT_EQ(input->MouseButtonDown(), 1u);
  clock += 2000;
  input->healStuckMouseButton(kW, kH);
  ASSERT_TRUE(recorder->waitFor(count(XCB_BUTTON_RELEASE, 1, 1)));
  EXPECT_EQ(input->btnBits(), 0u);
  EXPECT_TRUE(omb::logContains("鼠标键卡住（bits=1，6 秒没有控制端输入），已补发抬起"));
}

TEST_F(InputX11, KeysFollowTheServersCurrentMap) {
  int kcA = recorder->keycodeOf('a'), kcQ = recorder->keycodeOf('q');
  ASSERT_NE(kcA, 0);
  ASSERT_NE(kcQ, 0);
  key("KeyQ", true);
  key("KeyQ", false);
  ASSERT_TRUE(recorder->waitFor(count(XCB_KEY_RELEASE, std::uint8_t(kcQ), 1)));
  // Another layout: the key that types "q" is now the former "a" key.
  ASSERT_TRUE(recorder->swapKeys(kcA, kcQ));
  ASSERT_EQ(recorder->keycodeOf('q'), kcA);
  // A round trip on the injector's connection: the server queued its notice
  // of the map change before this reply, so the next key sees the new map.
  injector->cursorPos();
  // typedText() decodes with the current map, so the earlier press of the old q key would now read
  // as a and give "aq".
  recorder->clear();
  key("KeyQ", true);
  key("KeyQ", false);
  ASSERT_TRUE(recorder->waitFor(count(XCB_KEY_RELEASE, std::uint8_t(kcA), 1)));
  EXPECT_EQ(recorder->typedText(), "q");
}

TEST_F(InputX11, BackEndReportsScreenAndUnmappableKeysOnce) {
  auto r = injector->screenRect();
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, kW);
  EXPECT_EQ(r.height, kH);
  EXPECT_TRUE(injector->bindInputDesktop().ok);
  EXPECT_EQ(injector->foregroundWindow(), "");
  ASSERT_TRUE(injector->movePointer(33, 44).ok());
  auto p = injector->cursorPos();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.x, 33);
  EXPECT_EQ(p.y, 44);
  EXPECT_EQ(injector->buttonsDown(), 0u);
  ASSERT_TRUE(injector->pressButton(PointerButton::right, true).ok());
  for (int i = 0; i < 1000 && injector->buttonsDown() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(injector->buttonsDown(), omb::host::buttonBit(PointerButton::right));
  ASSERT_TRUE(injector->pressButton(PointerButton::right, false).ok());
  // A layout without a Menu key: the key is dropped and reported once.
  ASSERT_TRUE(recorder->clearSymbol(0xFF67));
  ASSERT_EQ(recorder->keycodeOf(0xFF67), 0);
  injector->cursorPos();  // the map-change notice is in before this reply
  // Both calls report success although the key is dropped; the count below shows that press and
  // release together log one line.
  EXPECT_TRUE(injector->pressKey(Key::ContextMenu, true).ok());
  EXPECT_TRUE(injector->pressKey(Key::ContextMenu, false).ok());
  int n = 0;
  for (const auto& l : omb::logRecent()) n += l.find("未识别的按键 ContextMenu：本机键盘映射里没有对应的键，已丢弃") != std::string::npos;
  EXPECT_EQ(n, 1);
  std::string err;
  EXPECT_FALSE(omb::host::createInputInjector({.display = ":99999"}, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
