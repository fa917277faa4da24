#pragma once
// Linux back ends of the host's platform interfaces, exposed for tests that
// run them against temporary folders.
#include <memory>
#include <string>
#include <vector>

#include "host/core/platform.h"

namespace omb::host::linux_impl {

// logind's session state folder; tests point it elsewhere.
struct SessionPaths {
  std::string logindDir = "/run/systemd/sessions";
};

std::unique_ptr<SessionOps> makeSessionOps(SessionPaths paths = {});
// Lock file and wake socket live in `runtimeDir` (empty: $XDG_RUNTIME_DIR,
// else /tmp).
std::unique_ptr<InstanceLock> makeInstanceLock(std::string runtimeDir = {});
std::unique_ptr<SystemOps> makeSystemOps();
// On a fatal signal, names it and prints a backtrace on stderr, then dies
// as before. Nothing under AddressSanitizer, which reports on its own.
void installCrashReport();

// argv of the restart helper: waits about two seconds, then starts `path`
// with "-autostart". The path is one argument, never parsed by the shell.
std::vector<std::string> restartArgv(const std::string& path, bool hidden);

// The service a /proc/<pid>/cgroup text places the process in
// ("ombervale-host.service"); empty outside a service of its own.
std::string serviceUnitOf(const std::string& cgroup);
// argv of the updater copy: under a service `unit`, started through
// systemd-run outside that unit and told the unit ("-unit").
std::vector<std::string> updaterArgv(const std::vector<std::string>& argv, const std::string& unit);

// The session key a process environment maps to (the desktop session, not
// the override): XDG_SESSION_ID, else the X display number, else "0".
std::string sessionKeyFromEnv(const std::vector<std::string>& environ);

// The name of a firewall that may drop inbound connections ("ufw" when
// /etc/ufw/ufw.conf says ENABLED=yes, "firewalld" when that daemon runs),
// empty when none is active. `processNames`: the comm of each process.
std::string activeFirewall(const std::string& ufwConf, const std::vector<std::string>& processNames);

}  // namespace omb::host::linux_impl
