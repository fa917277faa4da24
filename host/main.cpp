/*
 * Process entry: gathers the STUN list from the environment, builds the platform and FFmpeg
 * services, and gives runHost a callback that wires the modules into the agent.
 */
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/rtc/event_loop.h"
#include "host/core/platform.h"
#include "host/h264/ffmpeg_install.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/core/startup.h"
#include "host/wiring/host_modules.h"

namespace {

// "stun:a:3478,stun:b:3478"; unset or empty: host candidates only.
std::vector<std::string> stunSetting() {
  std::vector<std::string> out;
  const char* v = std::getenv("OMB_STUN_SERVERS");
  // Streaming a null pointer is not allowed, so an unset variable becomes an empty string and
  // yields an empty list.
  std::stringstream in(v ? v : "");
  for (std::string s; std::getline(in, s, ',');)
    if (!s.empty()) out.push_back(s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  omb::host::HostPlatform plat = omb::host::createHostPlatform();
  omb::h264::FFmpegLocator locator;
  omb::h264::FFmpegInstaller installer{locator};
  omb::host::HostServices services{locator, installer, std::make_shared<omb::rtc::EventLoop>()};
  omb::host::StartOptions opts;
  omb::host::ModuleOptions mods;
  mods.stunServers = stunSetting();
  // mods is copied into the callback, but services is captured by reference and must outlive every
  // call of it.
  opts.wire = [mods, &services](omb::host::Agent& a) { omb::host::wireModules(a, mods, services); };
  return omb::host::runHost(args, plat, opts);
}
