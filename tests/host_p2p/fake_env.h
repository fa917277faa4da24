#pragma once
// A p2pEnv for tests: records what the link sends, a clock that only moves
// when told, timers that fire on advance(), offer tasks that are joined.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/message.h"
#include "host/p2p/p2p_env.h"

namespace omb::test {

struct FakeEnv {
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

  ~FakeEnv() { joinTasks(); }

  host::p2pEnv env() {
    host::p2pEnv e;
    e.sendJSON = [this](const Json& j) {
      std::function<void(const Json&)> hook;
      {
        std::lock_guard<std::mutex> l(mu);
        sent.push_back(j);
        hook = onSend;
      }
      if (hook) hook(j);
    };
    e.onP2PMessage = [this](bool isText, ByteView b) {
      std::lock_guard<std::mutex> l(mu);
      received.emplace_back(isText, std::string(asText(b)));
    };
    e.forceFull = [this] {
      std::lock_guard<std::mutex> l(mu);
      ++fullFrames;
    };
    e.nowMs = [this] {
      std::lock_guard<std::mutex> l(mu);
      return now;
    };
    e.after = [this](std::int64_t ms, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu);
      timers.push_back({now + ms, std::move(fn)});
    };
    e.spawn = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu);
      tasks.emplace_back(std::move(fn));
    };
    return e;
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
