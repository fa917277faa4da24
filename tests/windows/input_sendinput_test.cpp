// The input logic driving Windows input (a Wine desktop) through the
// SendInput back end: the pointer lands where the controller asked, keys
// type into an EDIT control, and the back end's own answers.
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/input/input_state.h"
#include "tests/host_input/fake_injector.h"
#include "tests/host_input/input_cases.h"
#include "host/platform/windows/session_rules.h"
#include "tests/windows/pattern_window.h"

using omb::Json;
using omb::host::InputState;
using omb::host::PointerButton;
using omb::test::pumpUntil;

namespace {

// Sends JSON input messages through InputState and its injector to a real desktop, then checks
// what Windows delivered. The target windows belong to the test thread, so the tests pump its
// messages with pumpUntil; otherwise no key or click would be dispatched to them. A test with a
// window waits for its focus before sending, since keys go wherever the focus is. The last two
// tests also call the injector directly, one of them from threads on another desktop.
constexpr int kW = 1280, kH = 800;

class SendInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    omb::logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    // Lines left by an earlier test must not satisfy the logContains check on rebinding.
    omb::logClearRecent();
    std::string err;
    injector = omb::host::createInputInjector({}, &err);
    ASSERT_TRUE(injector) << err;
    input = std::make_unique<InputState>(*injector, signals, clock, waker);
    // The captured picture is as large as the screen, so a message's px 200, py 150 lands on
    // screen pixel (200, 150).
    input->setCaptureSize(kW, kH);
    input->StartInputThread();
  }
  // Ends the input logic while the injector, clock, sender and waker it was built with still
  // exist.
  void TearDown() override { input.reset(); }

  // Polls because an injected move may show up late; false once pumpUntil's three seconds run out.
  static bool cursorAt(int x, int y) {
    return pumpUntil([&] {
      POINT p;
      return GetCursorPos(&p) && p.x == x && p.y == y;
    });
  }
  void key(const char* code, bool down, bool shift = false) {
    input->key(Json{{"t", "key"}, {"code", code}, {"down", down}, {"shift", shift}});
  }

  std::unique_ptr<omb::host::InputInjector> injector;
  omb::test::FakeClock clock{1'700'000'000'000};
  omb::test::RecordingSender signals;
  omb::test::CountingWaker waker;
  std::unique_ptr<InputState> input;
};

TEST_F(SendInputTest, MovesLandOnTheRequestedPixel) {
  for (const auto& c : omb::test::moveCases(kW, kH)) {
    input->mouse(c.msg);
    EXPECT_TRUE(cursorAt(c.x, c.y)) << c.msg.dump();
    EXPECT_EQ(input->cursor(), std::make_pair(c.x, c.y)) << c.msg.dump();
  }
}

// A focused single-line EDIT control in a window of its own.
class EditWindow {
 public:
  EditWindow() {
    frame_ = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 200, 200, 400, 60, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 400, 60, frame_, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    // SetFocus alone only sets the focus within this thread; injected keys reach the EDIT only if
    // its frame is also the foreground window.
    SetForegroundWindow(frame_);
    SetFocus(edit_);
  }
  ~EditWindow() {
    if (frame_) DestroyWindow(frame_);
  }
  bool ok() const { return frame_ && edit_; }
  bool focused() const { return GetFocus() == edit_; }
  std::string text() const {
    char buf[256] = {};
    GetWindowTextA(edit_, buf, sizeof buf);
    return buf;
  }

 private:
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
};

TEST_F(SendInputTest, TypedStringReachesAnEditControl) {
  EditWindow edit;
  ASSERT_TRUE(edit.ok());
  ASSERT_TRUE(pumpUntil([&] { return edit.focused(); }));
  for (const auto& k : omb::test::typedKeys()) {
    // A shifted character takes four messages: ShiftLeft down, key down, key up, ShiftLeft up. The
    // last one carries shift false, and modBits must be 0 after the loop.
    if (k.shift) key("ShiftLeft", true, true);
    key(k.code, true, k.shift);
    key(k.code, false, k.shift);
    if (k.shift) key("ShiftLeft", false, false);
  }
  // Waits for the length, not the text, so wrong characters end the wait early and show up in the
  // comparison below.
  EXPECT_TRUE(pumpUntil([&] { return edit.text().size() >= omb::test::kTypedText.size(); }));
  EXPECT_EQ(edit.text(), omb::test::kTypedText);
  EXPECT_EQ(input->modBits(), 0u);
  // Backspace and arrows (extended keys) edit what was typed.
  key("Backspace", true);
  key("Backspace", false);
  key("ArrowLeft", true);
  key("ArrowLeft", false);
  key("KeyX", true);
  key("KeyX", false);
  // Backspace leaves "Hi, 1!-/[", the arrow moves the caret before "[", and the x goes in there.
  EXPECT_TRUE(pumpUntil([&] { return edit.text() == "Hi, 1!-/x["; }));
  EXPECT_EQ(edit.text(), "Hi, 1!-/x[");
  EXPECT_EQ(injector->foregroundWindow().find("windows_input_tests.exe pid="), 0u) << injector->foregroundWindow();
}

// A focused window that notes the mouse messages it gets.
class ClickTarget {
 public:
  // Button messages fill x and y in client coordinates and leave wheel 0; wheel messages do the
  // reverse.
  struct Seen {
    UINT msg;
    int x, y, wheel;
    bool operator==(const Seen&) const = default;
  };
  ClickTarget() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ClickTarget::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OmbClickTarget";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                            nullptr, wc.hInstance, this);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
  }
  ~ClickTarget() {
    // proc still runs during this call with this object as self, which works because members
    // outlive the destructor's body.
    if (hwnd_) DestroyWindow(hwnd_);
  }
  bool ok() const { return hwnd_ != nullptr; }
  bool focused() const { return GetFocus() == hwnd_; }
  std::vector<Seen> seen;

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(h, GWLP_USERDATA, LONG_PTR(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE has stored the pointer, hence the checks on
    // self below.
    auto* self = reinterpret_cast<ClickTarget*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
      case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
      case WM_MBUTTONDOWN: case WM_MBUTTONUP:
        // The casts to short keep the sign of a position left of or above the client area: 0xFFFF
        // becomes -1.
        if (self) self->seen.push_back({msg, short(LOWORD(lp)), short(HIWORD(lp)), 0});
        return 0;
      case WM_MOUSEWHEEL:
        if (self) self->seen.push_back({msg, 0, 0, GET_WHEEL_DELTA_WPARAM(wp)});
        return 0;
      default:
        return DefWindowProcW(h, msg, wp, lp);
    }
  }
  HWND hwnd_ = nullptr;
};

TEST_F(SendInputTest, ClicksAndWheelReachAWindow) {
  ClickTarget target;
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(pumpUntil([&] { return target.focused(); }));
  input->mouse(Json{{"act", "down"}, {"btn", 0}, {"px", 200}, {"py", 150}});
  input->mouse(Json{{"act", "up"}, {"btn", 0}, {"px", 200}, {"py", 150}});
  // With no px and py the click happens where the pointer already is, so the right and middle
  // buttons expect the left one's position.
  input->mouse(Json{{"act", "down"}, {"btn", 2}});
  input->mouse(Json{{"act", "up"}, {"btn", 2}});
  input->mouse(Json{{"act", "down"}, {"btn", 1}});
  input->mouse(Json{{"act", "up"}, {"btn", 1}});
  input->mouse(Json{{"act", "wheel"}, {"dy", -3}});
  input->mouse(Json{{"act", "wheel"}, {"dy", 2}});
  using S = ClickTarget::Seen;
  // The window's corner is at (100, 100), so screen (200, 150) arrives as client (100, 50). Only
  // the sign of dy counts: -3 and 2 each give a single step of 120.
  const std::vector<S> want = {{WM_LBUTTONDOWN, 100, 50, 0}, {WM_LBUTTONUP, 100, 50, 0},
                               {WM_RBUTTONDOWN, 100, 50, 0}, {WM_RBUTTONUP, 100, 50, 0},
                               {WM_MBUTTONDOWN, 100, 50, 0}, {WM_MBUTTONUP, 100, 50, 0},
                               {WM_MOUSEWHEEL, 0, 0, -120},  {WM_MOUSEWHEEL, 0, 0, 120}};
  EXPECT_TRUE(pumpUntil([&] { return target.seen.size() >= want.size(); }));
  EXPECT_EQ(target.seen, want);
  EXPECT_EQ(input->btnBits(), 0u);
}

TEST_F(SendInputTest, BackEndAnswers) {
  auto r = injector->screenRect();
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, kW);
  EXPECT_EQ(r.height, kH);
  // The test thread is on the input desktop already.
  auto b = injector->bindInputDesktop();
  EXPECT_TRUE(b.ok);
  EXPECT_FALSE(b.rebound);
  EXPECT_EQ(b.name, "Default");
  ASSERT_TRUE(injector->movePointer(33, 44).ok());
  auto p = injector->cursorPos();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.x, 33);
  EXPECT_EQ(p.y, 44);
  EXPECT_EQ(injector->buttonsDown(), 0u);
  ASSERT_TRUE(injector->pressButton(PointerButton::right, true).ok());
  EXPECT_TRUE(pumpUntil([&] { return injector->buttonsDown() == omb::host::buttonBit(PointerButton::right); }));
  ASSERT_TRUE(injector->pressButton(PointerButton::right, false).ok());
  EXPECT_TRUE(pumpUntil([&] { return injector->buttonsDown() == 0; }));
  EXPECT_EQ(omb::host::win32::integrityLabel(0x2000), std::string("中"));
}

// A thread left on another desktop is moved to the one receiving input.
TEST_F(SendInputTest, InjectingThreadFollowsTheInputDesktop) {
  HDESK side = CreateDesktopW(L"OmbSide", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(side, nullptr) << GetLastError();
  // Uses a fresh thread each time, because SetThreadDesktop fails on a thread that owns windows.
  // The join ends the thread's use of the desktop before CloseDesktop below.
  auto onSide = [&](auto check) {
    std::thread t([&] {
      ASSERT_TRUE(SetThreadDesktop(side)) << GetLastError();
      check();
    });
    t.join();
  };
  onSide([&] {
    auto b = injector->bindInputDesktop();
    EXPECT_TRUE(b.ok);
    EXPECT_TRUE(b.rebound);
    EXPECT_EQ(b.name, "Default");
    EXPECT_EQ(b.previous, "");
    // The length is given in bytes: 128 bytes cover 64 of the 65 characters, so a terminating zero
    // remains.
    wchar_t name[65] = {};
    GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, name, 128, nullptr);
    EXPECT_EQ(std::wstring(name), L"Default");
    // Bound now: nothing to do.
    b = injector->bindInputDesktop();
    EXPECT_TRUE(b.ok);
    EXPECT_FALSE(b.rebound);
  });
  // Through the input logic, with its log line.
  onSide([&] { EXPECT_TRUE(input->ensureInputDesktop(true)); });
  // The expected text stops before the thread's number, which varies between runs.
  EXPECT_TRUE(omb::logContains("输入桌面已重新绑定：\"Default\"（原 \"Default\"，线程 ")) << omb::logRecent().back();
  CloseDesktop(side);
}

}  // namespace
