#pragma once
// A `StreamHost` for tests and benchmarks: time moves only through its
// sleeps (unless given a clock), and it records what the loops asked of it. Knobs left empty take
// the plain answer (running, nothing blocked, every message taken).
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "host/video/stream_host.h"
#include "tests/support/fake_clock.h"

namespace omb::video::test {

class FakeStreamHost : public StreamHost {
 public:
  // ---- state the test sets and reads
  omb::test::FakeClock clock{1'700'000'000'000};
  std::atomic<std::int64_t>& now = clock.now;
  std::mutex mu;  // guards ctrl, mode, modes, json
  StreamControls ctrl;
  std::string mode = "jpeg";
  std::vector<std::string> modes;  // every setMode
  std::vector<std::string> json;   // every control message
  VideoFlags vflags;
  std::atomic<int> maxKbpsValue{0};
  std::atomic<std::uint64_t> backlog{0};
  std::atomic<std::uint64_t> budget{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::int64_t> sent{0}, offered{0};  // the transport counters
  std::atomic<std::int64_t> inputIt{0};
  std::atomic<bool> active{true}, paused{false}, sessPaused{false}, keepDiscon{false}, isSuperseded{false};
  std::atomic<bool> pathOpen{true};  // a carrier for pictures
  // Counters of what was asked.
  std::atomic<int> starts{0}, sleeps{0}, wakeSleeps{0}, clears{0}, mediaOffers{0};
  std::vector<int> blockedCalls;  // the failure counts passed to noteCaptureBlocked

  // ---- knobs (empty: the plain answer)
  std::function<std::int64_t()> onNow;             // `now`
  std::function<bool()> onRunning;                 // true
  std::function<bool(int ms)> onSleep;             // advances `now`, true
  std::function<Wake(int ms)> onSleepOrWake;       // like a sleep, Wake::timeout
  std::function<bool(int n)> onCaptureBlocked;     // false
  std::function<bool(ByteView, bool key)> onMedia;  // taken

  // ---- StreamHost
  std::int64_t nowMs() override { return onNow ? onNow() : now.load(); }
  StreamControls controls() override {
    std::lock_guard lk(mu);
    return ctrl;
  }
  std::string videoMode() override {
    std::lock_guard lk(mu);
    return mode;
  }
  void setMode(const std::string& m) override {
    std::lock_guard lk(mu);
    mode = m;
    modes.push_back(m);
  }
  int maxKbps() override { return maxKbpsValue.load(); }
  VideoFlags& flags() override { return vflags; }
  bool running() override { return !onRunning || onRunning(); }
  bool superseded() override { return isSuperseded.load(); }
  void startStream() override { ++starts; }
  bool sleep(int ms) override {
    ++sleeps;
    if (onSleep) return onSleep(ms);
    now += ms;
    return true;
  }
  Wake sleepOrWake(int ms) override {
    ++wakeSleeps;
    if (onSleepOrWake) return onSleepOrWake(ms);
    return sleep(ms) ? Wake::timeout : Wake::stop;
  }
  bool waitSessionActive() override { return true; }
  bool waitViewerVisible() override { return true; }
  bool waitMediaPath() override { return true; }
  bool mediaPathOpen() override { return pathOpen.load(); }
  bool sessionActive() override { return active.load(); }
  bool noteCaptureBlocked(int n) override {
    blockedCalls.push_back(n);
    return onCaptureBlocked && onCaptureBlocked(n);
  }
  void clearCaptureBlocked() override { ++clears; }
  std::int64_t lastInputIt() override { return inputIt.load(); }
  bool viewerPaused() override { return paused.load(); }
  bool sessionPaused() override { return sessPaused.load(); }
  bool keepDisconnected() override { return keepDiscon.load(); }
  bool sendVideoKey(ByteView msg, bool key) override {
    ++mediaOffers;
    return !onMedia || onMedia(msg, key);
  }
  std::uint64_t videoBacklog() override { return backlog.load(); }
  std::uint64_t inflightBudgetNow() override { return budget.load(); }
  void sendJSON(const std::string& text) override {
    std::lock_guard lk(mu);
    json.push_back(text);
  }
  std::int64_t bytesSent() override { return sent.load(); }
  std::int64_t bytesOffered() override { return offered.load(); }
};

}  // namespace omb::video::test
