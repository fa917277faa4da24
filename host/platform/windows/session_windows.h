#pragma once
// Windows back ends of the host's session, single-instance and process
// services, exposed for the tests that run them under Wine.
#include <memory>
#include <string>

#include "host/core/platform.h"

namespace omb::host::win32 {

std::unique_ptr<SessionOps> makeSessionOps();
std::unique_ptr<InstanceLock> makeInstanceLock();

struct SystemSettings {
  // The image name whose same-session copies are ended at start.
  std::string hostImage = "OmbervaleHost.exe";
  // Where the system tools are (tasklist, taskkill, netsh, cmd); empty: the
  // system folder. Never searched in PATH or beside the program.
  std::string toolDir;
};
std::unique_ptr<SystemOps> makeSystemOps(SystemSettings settings = {});

// On a fault: the exception and the stack's modules and offsets on stderr,
// then the process ends with the exception code.
void installCrashReport();

}  // namespace omb::host::win32
