#pragma once
// In-memory stand-ins for the host's platform services and clock.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/support/fake_clock.h"
#include "host/core/platform.h"
#include "host/platform/windows/session_texts_windows.h"

namespace omb::host::test {

using omb::test::FakeClock;

class FakeSession final : public SessionOps {
 public:
  std::mutex mu;
  SessionIdentity ident{"3", "会话 3", "box\\ann"};
  std::optional<std::vector<SessionRecord>> sessions;
  std::optional<bool> activeState = true;
  bool locked = false;
  std::atomic<int> lockedQueries{0};
  std::string host = "my pc";

  SessionIdentity currentSession() override { return ident; }
  std::optional<std::vector<SessionRecord>> enumerateSessions() override { return sessions; }
  std::optional<bool> sessionActive(const std::string&) override {
    std::lock_guard lk(mu);
    return activeState;
  }
  void setActive(std::optional<bool> a) {
    std::lock_guard lk(mu);
    activeState = a;
  }
  bool desktopLocked() override {
    lockedQueries++;
    return locked;
  }
  std::string hostName() override { return host; }
  SessionTexts texts() override { return windowsSessionTexts(); }
};

class FakeInstance final : public InstanceLock {
 public:
  bool held = false;
  bool answerWake = true;
  std::atomic<int> wakes{0};
  bool acquire(const std::string&, std::string*) override { return !held; }
  bool wakeRunning(const std::string&) override {
    wakes++;
    return answerWake;
  }
  void onWake(std::function<void()>) override {}
};

class FakeSystem final : public SystemOps {
 public:
  std::mutex mu;
  std::vector<std::string> restarts;
  std::vector<int> exits;
  bool randomOK = true;
  std::string exe = "/opt/omb/host";

  std::string executablePath() override { return exe; }
  bool randomBytes(std::uint8_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; i++) out[i] = std::uint8_t(i * 37 + 11);
    return randomOK;
  }
  int cleanupStaleSiblings() override { return 0; }
  bool ensureFirewallRules() override { return true; }
  void launchRestart(const std::string& path) override {
    std::lock_guard lk(mu);
    restarts.push_back(path);
  }
  void exitProcess(int status) override {
    std::lock_guard lk(mu);
    exits.push_back(status);
  }
  int liveThreads() override { return 7; }
  double heapMiB() override { return 12.34; }
  std::string stackDump() override { return "stack-dump"; }
  bool isRegularFile(const std::string&) override { return true; }
  std::string osName() override { return "TestOS"; }
  std::size_t exitCount() {
    std::lock_guard lk(mu);
    return exits.size();
  }
};

struct FakePlatform {
  HostPlatform plat;
  FakeSession* session;
  FakeInstance* instance;
  FakeSystem* system;
  FakePlatform() {
    auto s = std::make_unique<FakeSession>();
    auto i = std::make_unique<FakeInstance>();
    auto y = std::make_unique<FakeSystem>();
    session = s.get();
    instance = i.get();
    system = y.get();
    plat.session = std::move(s);
    plat.instance = std::move(i);
    plat.system = std::move(y);
  }
};

}  // namespace omb::host::test
