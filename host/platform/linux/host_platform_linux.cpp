#include "host/platform/linux/session_linux.h"

namespace omb::host {

HostPlatform createHostPlatform() {
  HostPlatform p;
  p.session = linux_impl::makeSessionOps();
  p.instance = linux_impl::makeInstanceLock();
  p.system = linux_impl::makeSystemOps();
  return p;
}

}  // namespace omb::host
