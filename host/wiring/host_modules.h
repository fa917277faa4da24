#pragma once
// The one place that creates the host's modules (picture, input, peer links,
// files) over the platform's devices and attaches them to the Agent.
#include <memory>
#include <string>
#include <vector>

#include "host/core/agent.h"

namespace omb::h264 {
class FFmpegLocator;
class FFmpegInstaller;
}  // namespace omb::h264

namespace omb::rtc {
class EventLoop;
}

namespace omb::host {

struct ModuleOptions {
  bool capture = true;                   // false: no capturer (tests without a display)
  bool input = true;                     // false: no injector
  std::vector<std::string> stunServers;  // the first is used; empty in tests
};

// Made once by the program's main and lent to the modules for the life of the
// process: the encoder program's locator and its installer.
struct HostServices {
  h264::FFmpegLocator& locator;
  h264::FFmpegInstaller& installer;
  // Runs every peer connection's callbacks.
  std::shared_ptr<rtc::EventLoop> rtcEvents;
};

// Creates the modules for `a` and attaches them (`Agent::attach`). Call
// before the Agent's tasks start; `services` outlive the agent.
void wireModules(Agent& a, const ModuleOptions& opts, HostServices& services);

}  // namespace omb::host
