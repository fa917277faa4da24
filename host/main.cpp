#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/core/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  omb::host::HostPlatform plat = omb::host::createHostPlatform();
  return omb::host::runHost(args, plat);
}
