#include "viewer/config/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "viewer/config/config.h"

namespace omb::viewer {

bool startLog(const std::filesystem::path& dataDir) {
  ensureDataDir(dataDir);
  auto path = dataDir / "viewer.log";
  // Probe first so a missing folder or a read-only file leaves the log on
  // standard error instead of half-configured sinks; this also fixes the
  // mode of a new file at 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    omb::logInit({.prefix = "viewer", .toStderr = true});
    return false;
  }
  ::close(fd);
  omb::logInit({.prefix = "viewer", .filePath = path.string(), .toStderr = false});
  omb::logf("启动：pid={} v{}", ::getpid(), kAppVersion);
  return true;
}

}  // namespace omb::viewer
