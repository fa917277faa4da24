// What the tray and panel read of the agent, and the two things they change.
#include "common/log.h"
#include "host/core/agent.h"

namespace omb::host {

UiSnapshot Agent::uiSnapshot() const {
  UiSnapshot s;
  {
    std::lock_guard lk(mu);
    s.code = cfg.deviceID;
    s.bindCode = cfg.bindCode;
    s.viewerIP = viewerIP;
    s.serverURL = serverURL_;
    s.sharedDir = cfg.sharedDir;
    s.fixedCode = cfg.fixedCode;
  }
  s.sid = sess.sid;
  s.online = online.load();
  s.active = active.load();
  s.scrW = vflags.scrW.load();
  s.scrH = vflags.scrH.load();
  return s;
}

FixedCodeChange Agent::toggleFixedCode() {
  FixedCodeChange c;
  Config copy;
  {
    std::lock_guard lk(mu);
    cfg.fixedCode = !cfg.fixedCode;
    copy = cfg;
  }
  c.fixed = copy.fixedCode;
  c.code = copy.deviceID;
  c.saved = saveConfig(path, copy);
  if (!c.saved) logf("保存配置失败：{}", path);
  return c;
}

void Agent::quitHost() { shutdown(); }

}  // namespace omb::host
