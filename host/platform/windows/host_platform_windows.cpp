// The host's platform services on Windows, assembled from the back ends of
// this folder. Each capability adds its own line here as it arrives.
#include "host/core/platform.h"
#include "host/platform/windows/session_windows.h"

namespace omb::host {

HostPlatform createHostPlatform() {
  HostPlatform p;
  p.session = win::makeSessionOps();
  p.instance = win::makeInstanceLock();
  p.system = win::makeSystemOps();
  // Not yet on this platform: `devices` (capture, input, volumes, sound),
  // `tray` and `clipboard`; null means the host runs without them.
  return p;
}

}  // namespace omb::host
