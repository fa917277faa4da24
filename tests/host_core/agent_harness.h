#pragma once
// An Agent connected to a FakeServer on loopback, with recording hooks.
#include <filesystem>
#include <memory>
#include <thread>

#include "host/core/agent.h"
#include "tests/host_core/fake_server.h"
#include "tests/host_core/fakes.h"

namespace omb::host::test {

// Texts the peer-link hook was asked to send.
struct LinkRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::function<bool(const std::string&)> hook() {
    return [this](const std::string& t) {
      {
        std::lock_guard lk(mu);
        texts.push_back(t);
      }
      cv.notify_all();
      return true;
    };
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds d = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] {
      for (auto& t : texts)
        if (t.find(needle) != std::string::npos) return true;
      return false;
    });
  }
};

struct Harness {
  FakeServer srv;
  FakePlatform fp;
  FakeClock clock;
  LinkRecorder link;
  std::filesystem::path dir;
  std::unique_ptr<Agent> agent;
  std::thread loop;
  int syncN = 0;

  explicit Harness(AgentHooks hooks = {}, AgentSettings st = {}, bool withLink = true) {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() / ("omb_agent_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    Config c;
    c.deviceID = "abcdEFGH23";
    c.server = srv.url();
    if (withLink && !hooks.linkSendText) hooks.linkSendText = link.hook();
    agent = std::make_unique<Agent>(c, (dir / "config.json").string(), fp.session->ident, fp.plat, clock,
                                    std::move(hooks), st);
  }
  void start() {
    loop = std::thread([this] { agent->connectLoop(); });
  }
  ~Harness() {
    agent->shutdown();
    if (loop.joinable()) loop.join();
    agent.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Every message sent before has been handled once the pong comes back.
  bool sync() {
    int k = ++syncN;
    srv.sendJSON(Json{{"t", "ping"}, {"ts", 900000 + k}});
    return link.waitFor("\"ts\":" + std::to_string(900000 + k));
  }
};

}  // namespace omb::host::test
