#pragma once
// An Agent connected to a FakeServer on loopback, with recording modules.
#include <filesystem>
#include <memory>
#include <thread>

#include "host/core/agent.h"
#include "tests/host_core/fake_modules.h"
#include "tests/host_core/fake_server.h"
#include "tests/host_core/fakes.h"
#include "tests/support/eventually.h"

namespace omb::host::test {

using omb::test::eventually;

struct Harness {
  FakeServer srv;
  FakePlatform fp;
  FakeClock clock;
  // Owned by the agent once attached; kept here as a plain pointer so tests
  // can set answers and read counts.
  FakeModules* mods = nullptr;
  FakeLinks& link;
  std::filesystem::path dir;
  std::unique_ptr<Agent> agent;
  std::thread loop;
  int syncN = 0;

  // `withLink`: a peer link takes control texts (else replies need relay mode).
  explicit Harness(AgentSettings st = {}, bool withLink = true, std::shared_ptr<FakeModules> m = std::make_shared<FakeModules>())
      : mods(m.get()), link(m->links) {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() / ("omb_agent_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    // A pushed update locks inside the test's folder, never machine-wide.
    if (st.updateLockPath.empty()) st.updateLockPath = (dir / "update.lock").string();
    Config c;
    c.deviceID = "abcdEFGH23";
    c.server = srv.url();
    link.up = withLink;
    agent = std::make_unique<Agent>(c, (dir / "config.json").string(), fp.session->ident, fp.plat, clock, st);
    agent->attach(m->roles(), m);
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
  AgentStatus status() const { return agent->status(); }
  // Every message sent before has been handled once the pong comes back.
  bool sync() {
    int k = ++syncN;
    srv.sendJSON(Json{{"t", "ping"}, {"ts", 900000 + k}});
    // Without a link the pong only travels in relay mode: not a sync point.
    return link.up && link.waitFor("\"ts\":" + std::to_string(900000 + k));
  }
};

}  // namespace omb::host::test
