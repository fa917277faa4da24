#pragma once
// The peer links' host roles for tests: records what the links send and
// deliver, a clock that only moves when told, timers that fire on advance(),
// offer tasks that are joined.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/message.h"
#include "common/rtc/event_loop.h"
#include "host/core/seams.h"
#include "host/p2p/lanes.h"
#include "host/p2p/link_host.h"

namespace omb::test {

struct FakeEnv final : host::ControlSender, host::LinkHost, host::LinkTimers {
  std::mutex mu;
  std::vector<Json> sent;
  std::vector<std::pair<bool, std::string>> received;
  int fullFrames = 0;
  std::int64_t now = 1'700'000'000'000;
  struct Timer {
    std::int64_t at;
    std::function<void()> fn;
  };
  std::vector<Timer> timers;
  std::vector<std::thread> tasks;
  std::function<void(const Json&)> onSend;  // extra hook (signaling relay)

  ~FakeEnv() override { joinTasks(); }

  // The lanes on these fakes.
  std::shared_ptr<host::p2pLanes> lanes(host::LinkSettings settings = {}) {
    if (!settings.events) settings.events = std::make_shared<rtc::EventLoop>();
    return host::p2pLanes::create(*this, *this, *this, std::move(settings));
  }

  void sendJSON(const Json& j) override {
    std::function<void(const Json&)> hook;
    {
      std::lock_guard<std::mutex> l(mu);
      sent.push_back(j);
      hook = onSend;
    }
    if (hook) hook(j);
  }
  void onP2PMessage(bool isText, ByteView b) override {
    std::lock_guard<std::mutex> l(mu);
    received.emplace_back(isText, std::string(asText(b)));
  }
  void requestFullFrame() override {
    std::lock_guard<std::mutex> l(mu);
    ++fullFrames;
  }
  std::int64_t nowMs() override {
    std::lock_guard<std::mutex> l(mu);
    return now;
  }
  void after(std::int64_t ms, std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu);
    timers.push_back({now + ms, std::move(fn)});
  }
  void spawn(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu);
    tasks.emplace_back(std::move(fn));
  }

  // Moves the clock and runs the timers that came due, in order.
  void advance(std::int64_t ms) {
    std::vector<Timer> due;
    {
      std::lock_guard<std::mutex> l(mu);
      now += ms;
      auto it = std::stable_partition(timers.begin(), timers.end(),
                                      [this](const Timer& t) { return t.at > now; });
      due.assign(std::make_move_iterator(it), std::make_move_iterator(timers.end()));
      timers.erase(it, timers.end());
    }
    std::stable_sort(due.begin(), due.end(), [](auto& a, auto& b) { return a.at < b.at; });
    for (auto& t : due) t.fn();
  }

  void joinTasks() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu);
      ts.swap(tasks);
    }
    for (auto& t : ts) t.join();
  }

  // Messages of type `t` sent so far.
  std::vector<Json> sentOf(const std::string& t) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Json> out;
    for (auto& j : sent)
      if (msgType(j) == t) out.push_back(j);
    return out;
  }
};

}  // namespace omb::test
