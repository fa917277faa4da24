#include "host/core/apply_mode.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/log.h"
#include "host/update/update_files.h"

namespace omb::host {
namespace fs = std::filesystem;

int runApplyUpdate(const update::ApplyRequest& req, HostPlatform& plat, const StartOptions& opts) {
  logInit({.prefix = "host", .toStderr = true});
  std::string dataDir = appDataDir(opts.env);
  SessionIdentity sess = plat.session->currentSession();
  if (makeDirs(dataDir))
    logInit({.prefix = "host", .filePath = (fs::path(dataDir) / logFileName(sess.sid)).string(),
             .toStderr = opts.logToStderr});
  logf("升级器：等待旧进程退出（pid={}）", req.pid);
  if (!update::waitProcessGone(req.pid, std::chrono::seconds(60))) {
    logf("升级器：旧进程 {} 未退出，放弃升级", req.pid);
    return 1;
  }
  int status = 0;
  if (auto r = update::replaceProgram(req.src, req.dst); !r) {
    // The old program stays; it is started again all the same.
    logf("升级器：替换 {} 失败：{}", req.dst, r.error().message);
    status = 1;
  } else {
    logf("升级器：已用 {} 替换 {}", req.src, req.dst);
  }
  logf("升级器：重新启动 {}{}", req.dst, req.unit.empty() ? "" : "（服务 " + req.unit + "）");
  plat.system->restartUpdated(req.dst, req.unit);
  // The old host left the machine-wide lock for this step; it is over.
  update::releaseUpdateLock(update::updateLockPath(opts.env));
  // This copy is no longer needed; a running program may remove its file.
  std::string self = plat.system->executablePath();
  if (fs::path(self).filename().string().starts_with("zp-updater-")) ::unlink(self.c_str());
  return status;
}

}  // namespace omb::host
