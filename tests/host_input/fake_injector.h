#pragma once
// An injector that records what it was asked, and the other roles the input
// logic takes, for the input logic tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/support/fake_clock.h"
#include "host/core/seams.h"
#include "host/input/capture_waker.h"
#include "host/input/input_injector.h"

namespace omb::test {

struct Injected {
  enum Kind { Move, Button, Wheel, Key } kind;
  int x = 0, y = 0;  // Move
  host::PointerButton button = host::PointerButton::left;
  bool down = false;  // Button, Key
  int steps = 0;      // Wheel
  host::Key key = host::Key::KeyA;
  std::thread::id thread{};
};

class FakeInjector final : public host::InputInjector {
 public:
  host::InjectResult movePointer(int x, int y) override {
    Injected e{Injected::Move};
    e.x = x;
    e.y = y;
    host::InjectResult r = record(e);
    if (r.ok()) {
      std::lock_guard lk(mu);
      cursor = {x, y, true};
    }
    return r;
  }
  host::InjectResult pressButton(host::PointerButton b, bool down) override {
    Injected e{Injected::Button};
    e.button = b;
    e.down = down;
    return record(e);
  }
  host::InjectResult scrollWheel(int steps) override {
    Injected e{Injected::Wheel};
    e.steps = steps;
    return record(e);
  }
  host::InjectResult pressKey(host::Key k, bool down) override {
    Injected e{Injected::Key};
    e.key = k;
    e.down = down;
    return record(e);
  }
  host::CursorPoint cursorPos() override {
    std::lock_guard lk(mu);
    return cursor;
  }
  host::ScreenRect screenRect() override {
    std::lock_guard lk(mu);
    return rect;
  }
  std::uint32_t buttonsDown() override {
    std::lock_guard lk(mu);
    return physicalButtons;
  }
  host::DesktopBinding bindInputDesktop() override {
    std::lock_guard lk(mu);
    ++binds;
    return binding;
  }
  std::string foregroundWindow() override {
    std::lock_guard lk(mu);
    return foreground;
  }

  std::vector<Injected> events() {
    std::lock_guard lk(mu);
    return log;
  }
  void clear() {
    std::lock_guard lk(mu);
    log.clear();
  }
  // Key events as (key, down) pairs.
  std::vector<std::pair<host::Key, bool>> keys() {
    std::vector<std::pair<host::Key, bool>> out;
    for (const auto& e : events()) {
      if (e.kind == Injected::Key) out.emplace_back(e.key, e.down);
    }
    return out;
  }
  // Button events as (button, down) pairs.
  std::vector<std::pair<host::PointerButton, bool>> buttons() {
    std::vector<std::pair<host::PointerButton, bool>> out;
    for (const auto& e : events()) {
      if (e.kind == Injected::Button) out.emplace_back(e.button, e.down);
    }
    return out;
  }

  // While closed, every injection waits (fills the input queue).
  // Closes the gate for every thread but the caller's.
  void closeGate() {
    std::lock_guard lk(gateMu);
    gateOpen = false;
    gateOwner = std::this_thread::get_id();
  }
  void openGate() {
    {
      std::lock_guard lk(gateMu);
      gateOpen = true;
    }
    gateCv.notify_all();
  }
  // Waits until an injection is blocked at the closed gate.
  bool waitBlocked() {
    std::unique_lock lk(gateMu);
    return gateCv.wait_for(lk, std::chrono::seconds(30), [&] { return waiting > 0; });
  }

  std::mutex mu;
  std::vector<Injected> log;
  host::CursorPoint cursor{0, 0, true};
  host::ScreenRect rect{0, 0, 1920, 1080};
  std::uint32_t physicalButtons = 0;
  host::DesktopBinding binding{};
  int binds = 0;
  std::string foreground = "任务管理器 (Taskmgr.exe)";
  // Results handed out in turn before succeeding again.
  std::deque<host::InjectResult> results;

 private:
  host::InjectResult record(Injected e) {
    gateWait();
    std::lock_guard lk(mu);
    e.thread = std::this_thread::get_id();
    log.push_back(e);
    if (results.empty()) return {};
    auto r = results.front();
    results.pop_front();
    return r;
  }
  void gateWait() {
    std::unique_lock lk(gateMu);
    if (gateOpen || std::this_thread::get_id() == gateOwner) return;
    ++waiting;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return gateOpen; });
    --waiting;
  }
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = true;
  std::thread::id gateOwner{};
  int waiting = 0;
};

// The other roles of InputState (besides tests/support's FakeClock): the
// signals it sends and the capture wakes it gives.
class RecordingSender final : public host::ControlSender {
 public:
  void sendJSON(const Json& m) override {
    std::lock_guard lk(mu);
    sent.push_back(m);
  }
  std::vector<Json> messages() {
    std::lock_guard lk(mu);
    return sent;
  }

 private:
  std::mutex mu;
  std::vector<Json> sent;
};

class CountingWaker final : public host::CaptureWaker {
 public:
  void wake() override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};
};

}  // namespace omb::test
