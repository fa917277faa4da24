/*
 * Connects the agent with the desktop: menu, panel and timer events arrive here, current state is
 * read from `host_`, and the resulting actions go to `ui_` or back to `host_`. The controller
 * itself remembers little: whether the UI started, whether the hide notice was shown, and the last
 * tooltip, which `tipMu_` guards. `start` must succeed before the destructor will stop the UI.
 */
#include "host/tray/tray_controller.h"

#include <unistd.h>

#include <filesystem>

#include "common/log.h"
#include "common/ui_log_ring.h"
#include "host/core/version.h"
#include "host/tray/panel_texts.h"

namespace omb::host::tray {
namespace fs = std::filesystem;

namespace {
constexpr const char* kHiddenText = "窗口已最小化到通知区域，双击托盘图标可重新打开。";
}

TrayController::TrayController(PanelHost& host, TrayUi& ui, TrayFacts facts)
    : host_(host), ui_(ui), facts_(std::move(facts)) {}

TrayController::~TrayController() {
  if (started_) ui_.stop();
}

bool TrayController::start(bool showPanel) {
  std::string err;
  if (!ui_.start(*this, showPanel, &err)) {
    if (!err.empty()) logf("托盘：{}", err);
    logLine("托盘：消息窗口创建失败，界面不可用");
    return false;
  }
  started_ = true;
  UiSnapshot s = snapshot();
  // This first tooltip omits the viewer and the offline note; `tick` replaces it once
  // `tooltipText` gives something different.
  std::string tip = fmt::format("泽帆 v{}", kVersion);
  if (s.online) tip += " · 在线";
  {
    // The lock covers only the stored string and is released before `setTooltip`, so no UI call
    // runs while it is held.
    std::lock_guard lk(tipMu_);
    tooltip_ = tip;
  }
  ui_.setTooltip(tip);
  return true;
}

void TrayController::wake() { ui_.showPanel(); }

// Completes the agent's snapshot with start-up facts, log lines and the process id. Code that
// calls `host_.uiSnapshot()` directly does not get these additions.
UiSnapshot TrayController::snapshot() {
  UiSnapshot s = host_.uiSnapshot();
  s.elevated = facts_.elevated;
  s.embeddedPort = facts_.embeddedPort;
  s.firewallOpen = facts_.firewallOpen;
  s.logTail = uiLogRing().tail(4);
  s.pid = int(::getpid());
  return s;
}

std::vector<TrayMenuItem> TrayController::menu() {
  // Read anew for each menu, so the check mark follows the current setting.
  bool fixed = host_.uiSnapshot().fixedCode;
  // Entries with id 0 and no text carry no command; `menuChosen` ignores that id.
  return {
      {kMenuOpenPanel, "打开主界面"},
      {kMenuCopyCode, "复制连接码"},
      {kMenuFixedCode, "固定连接码（重启后不变）", true, fixed},
      {kMenuOpenShared, "打开接收目录"},
      {0, ""},
      {kMenuOpenLog, "打开日志"},
      {kMenuOpenData, "打开配置目录"},
      {0, ""},
      {kMenuQuit, "退出（断开所有连接）"},
  };
}

void TrayController::menuChosen(int id) {
  switch (id) {
    case kMenuOpenPanel: ui_.showPanel(); break;
    case kMenuCopyCode: copyCode(); break;
    case kMenuFixedCode: toggleFixedCode(); break;
    case kMenuOpenShared: openFolder(host_.uiSnapshot().sharedDir); break;
    case kMenuOpenLog: openLog(); break;
    case kMenuOpenData: openFolder(facts_.dataDir); break;
    case kMenuQuit: confirmQuit(); break;
    default: break;
  }
}

void TrayController::panelButton(int region) {
  // The numbers are those of `Region` in panel_layout.h. Hide and close act alike: the panel
  // disappears and the host keeps running.
  switch (region) {
    case 1:
    case 2:
      ui_.hidePanel();
      hiddenOnce("翎澈远程仍在运行");
      break;
    case 3: copyCode(); break;
    case 4: openFolder(host_.uiSnapshot().sharedDir); break;
    case 5: confirmQuit(); break;
    default: break;
  }
}

// Shares the one-time notice with the hide and close buttons, so whichever happens first shows it.
void TrayController::panelClosed() { hiddenOnce("泽帆仍在运行"); }

void TrayController::iconActivated() { ui_.showPanel(); }

void TrayController::tick() {
  std::string tip = tooltipText(host_.uiSnapshot());
  {
    std::lock_guard lk(tipMu_);
    // An emptied `tip` means "unchanged" and skips the update below; `tooltipText` itself never
    // returns an empty string.
    if (tip == tooltip_) tip.clear();
    else tooltip_ = tip;
  }
  if (!tip.empty()) ui_.setTooltip(tip);
  ui_.repaint();
}

void TrayController::hiddenOnce(const char* title) {
  // `exchange` sets the flag and returns its old value in one step, so only the first caller shows
  // the balloon, even with several threads.
  if (!hideNoted_.exchange(true)) ui_.balloon(title, kHiddenText);
}

void TrayController::copyCode() {
  std::string code = host_.uiSnapshot().code;
  std::string err;
  if (ui_.copyText(code, &err)) ui_.balloon("连接码已复制", code);
  else ui_.warn("复制失败", "无法写入剪贴板：" + err);
}

void TrayController::toggleFixedCode() {
  // The host makes the change and reports the outcome, so the messages follow `c.fixed` rather
  // than a guess from the earlier state.
  FixedCodeChange c = host_.toggleFixedCode();
  if (c.fixed) {
    logf("连接码已固定为 {}（重启后不变）", c.code);
    ui_.balloon("连接码已固定", "重启被控端后仍使用当前这串码；随时可在托盘菜单取消。");
  } else {
    logf("连接码恢复为每次启动随机（当前 {} 仅本次有效）", c.code);
    ui_.balloon("连接码改为随机", "下次启动会生成新的连接码。");
  }
  // Repaints at once instead of waiting for the next `tick`.
  ui_.repaint();
}

void TrayController::openFolder(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // A folder that already exists is not an error here, so `ec` stops only when the folder cannot
  // be provided.
  fs::create_directories(dir, ec);
  if (ec) {
    logf("打开目录失败：{}: {}", dir, ec.message());
    return;
  }
  ui_.openPath(dir);
}

void TrayController::openLog() {
  std::error_code ec;
  // With `ec` passed, a failed check does not throw but counts as "not there", and the data folder
  // opens instead of the log.
  ui_.openPath(fs::exists(facts_.logPath, ec) ? facts_.logPath : facts_.dataDir);
}

void TrayController::confirmQuit() {
  if (!ui_.confirm("退出翎澈远程",
                   "退出后本机的连接码立即失效，正在进行的远程连接会断开。\n\n下次运行会生成一个新的连接码。确定要退出吗？"))
    return;
  logLine("托盘：用户确认退出");
  // Icon and panel go before `quitHost`, so they do not linger while the host shuts down.
  ui_.removeIcon();
  ui_.hidePanel();
  host_.quitHost();
}

}  // namespace omb::host::tray
