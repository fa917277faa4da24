// The agent's side of the self-update: the roles the updater uses and the
// task a pushed version starts.
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "host/core/agent.h"
#include "host/core/version.h"
#include "host/update/update_files.h"

namespace omb::host {

// The lambda owns a copy of `version`, so the task does not depend on the caller's string.
void Agent::pushUpdate(const std::string& version) {
  safeRun("pushUpdate", [this, version] { updater_->pushUpdate(version); });
}

void Agent::cleanupUpdates() {
  safeRun("cleanupUpdateDir", [this] {
    update::cleanupUpdateDir(updater_->downloadDir(), updater_->settings().lockPath, std::string(kVersion));
  });
}

std::string Agent::runningExecutable() { return plat.system->executablePath(); }

void Agent::notify(const std::string& title, const std::string& text) {
  if (plat.tray && plat.tray->iconShown()) plat.tray->balloon(title, text);
}

Result<void> Agent::startUpdater(const std::vector<std::string>& argv) { return plat.system->startUpdater(argv); }

// The null stop signal means that nothing cuts the delay short, not even the agent's own quit
// signal. The tray icon comes down before exitProcess(0), since no later step of this task would
// remove it.
void Agent::exitForUpdate() {
  safeRun("updateExit", [this] {
    clock_.sleepFor(settings.updateExitDelayMs, nullptr);
    if (plat.tray) plat.tray->removeIcon();
    plat.system->exitProcess(0);
  });
}

}  // namespace omb::host
