#pragma once
// An injector that records what it was asked, for the input logic tests.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/input/input_injector.h"

namespace omb::test {

struct Injected {
  enum Kind { Mouse, Key, Cursor } kind;
  host::MOUSEINPUT mouse{};
  host::KEYBDINPUT key{};
  int x = 0, y = 0;  // Cursor
  std::thread::id thread{};
};

class FakeInjector final : public host::InputInjector {
 public:
  host::InjectResult sendMouse(const host::MOUSEINPUT& in) override {
    gateWait();
    std::lock_guard lk(mu);
    log.push_back({Injected::Mouse, in, {}, 0, 0, std::this_thread::get_id()});
    return nextResult();
  }
  host::InjectResult sendKey(const host::KEYBDINPUT& in) override {
    gateWait();
    std::lock_guard lk(mu);
    log.push_back({Injected::Key, {}, in, 0, 0, std::this_thread::get_id()});
    return nextResult();
  }
  bool setCursorPos(int x, int y) override {
    gateWait();
    std::lock_guard lk(mu);
    if (failSetCursor) return false;
    log.push_back({Injected::Cursor, {}, {}, x, y, std::this_thread::get_id()});
    cursor = {x, y, true};
    return true;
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

  std::vector<Injected> events() {
    std::lock_guard lk(mu);
    return log;
  }
  void clear() {
    std::lock_guard lk(mu);
    log.clear();
  }
  // Key records as (vk, down) pairs.
  std::vector<std::pair<int, bool>> keys() {
    std::vector<std::pair<int, bool>> out;
    for (const auto& e : events()) {
      if (e.kind == Injected::Key) out.emplace_back(e.key.wVk, (e.key.dwFlags & host::KeyFlag::KeyUp) == 0);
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
  bool failSetCursor = false;
  host::DesktopBinding binding{};
  int binds = 0;
  // Results handed out in turn before succeeding again.
  std::deque<host::InjectResult> results;

 private:
  host::InjectResult nextResult() {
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

}  // namespace omb::test
