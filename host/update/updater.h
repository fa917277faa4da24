#pragma once
// The host's self-update: ask the server which release is current, download
// it beside the data (".part", then size, MD5 and the publisher's Ed25519
// signature), start a copy of this program as updater and hand over.
//
// Threads: `pushUpdate` runs on a task of its own; `checkUpdate` and
// `installUpdate` may be called from any task: a busy mark and an install
// lock keep them from overlapping, the lock file keeps the hosts of one
// machine from it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "host/update/release.h"

namespace omb::update {

// What the updater needs of the host.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  virtual std::string serverURL() = 0;
  virtual std::string appDataDir() = 0;
  // The program to replace: the installed path, else the running executable.
  virtual std::string updateTarget() = 0;
  // The running executable (copied as the updater); empty when unknown.
  virtual std::string runningExecutable() = 0;
  // A tray balloon.
  virtual void notify(const std::string& title, const std::string& text) = 0;
  // Starts the updater copy detached (argv[0] is the program); no waiting.
  virtual Result<void> startUpdater(const std::vector<std::string>& argv) = 0;
  // Hands over: 400 ms later the tray icon goes and the process exits with 0.
  virtual void exitForUpdate() = 0;
};

struct UpdateSettings {
  std::string version;           // of the running program
  std::string flavor = "std";
  std::string publicKey;         // base64 Ed25519 key releases are signed with
  std::string lockPath;          // the machine-wide update lock
  std::string tempDir;           // where the updater copy goes; empty: the system's
  std::string caFile;            // TLS CAs for an https server; empty: the system's
  std::int64_t checkTimeoutMs = 20000;
  std::int64_t downloadTimeoutMs = 600000;
};

class Updater {
 public:
  Updater(UpdateHost& host, UpdateSettings s);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  Result<ReleaseInfo> checkLatest();
  // The newer release (none when the server's is not newer); installs it
  // when `install`.
  Result<std::optional<ReleaseInfo>> checkUpdate(bool install);
  Result<void> installUpdate(const ReleaseInfo& r);
  // The verified release file's path.
  Result<std::string> downloadRelease(const ReleaseInfo& r);
  Result<void> launchUpdater(const std::string& package, const std::string& target);
  // "agent.update" for a newer version: lock, check, install.
  void pushUpdate(const std::string& version);

  std::string downloadDir();
  const UpdateSettings& settings() const { return s_; }

 private:
  Result<void> checkFile(const ReleaseInfo& r, const std::string& path);
  std::string baseURL();

  UpdateHost& host_;
  UpdateSettings s_;
  std::atomic<bool> busy_{false};
  std::mutex installMu_;
};

// The build's release key (base64), empty when the build names none.
std::string builtinUpdateKey();

// Copies a file (mode 0755); an incomplete copy is removed.
Result<void> copyFile(const std::string& from, const std::string& to);

}  // namespace omb::update
