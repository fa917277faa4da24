#pragma once
// The host's start-up sequence: data folder, session, log, single instance,
// configuration, `Agent`, embedded signaling, background tasks, and finally
// the server connection loop on the calling task.
#include <functional>
#include <string>
#include <vector>

#include "host/core/agent.h"
#include "host/core/config.h"
#include "host/core/platform.h"

namespace omb::host {

struct StartOptions {
  EnvFn env = envValue;
  Clock* clock = nullptr;  // null: the system clock
  AgentSettings settings{};
  int embeddedFirstPort = 47600, embeddedLastPort = 47609;
  int beaconFirstPort = 47601, beaconLastPort = 47610;
  // Called with the new Agent before its tasks start: the place where the
  // other modules (capture, input, peer link, files, tray) set their hooks.
  std::function<void(Agent&)> wire;
  // Called when the Agent is ready, just before the connection loop (tests
  // keep the pointer to stop it).
  std::function<void(Agent&)> ready;
  // Also log to standard error (besides the file).
  bool logToStderr = false;
};

// Runs the host; returns the process exit status (0 for a second instance,
// 1 when the data folder or the connection code cannot be made, 0 after an
// orderly `shutdown`).
int runHost(const std::vector<std::string>& args, HostPlatform& plat, const StartOptions& opts = {});

}  // namespace omb::host
