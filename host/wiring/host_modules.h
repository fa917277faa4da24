#pragma once
// The host's modules (capture and streaming, input, peer link, files) and the
// hooks that connect them to the Agent.
#include <functional>
#include <string>
#include <vector>

#include "host/core/agent.h"

namespace omb::host {

struct ModuleOptions {
  bool capture = true;                   // false: no capturer (tests without a display)
  bool input = true;                     // false: no injector
  std::vector<std::string> stunServers;  // the first is used; empty in tests
};

// Creates the modules for `a`, sets its hooks and hands it the modules
// (`Agent::modules`). Call before the Agent's tasks start.
void wireModules(Agent& a, const ModuleOptions& opts = {});

}  // namespace omb::host
