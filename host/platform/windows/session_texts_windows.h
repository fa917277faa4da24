#pragma once
// The desktop-session wording of the Windows back end: it names the Remote
// Desktop client (mstsc) and the secure desktop. Header-only so that tests of
// the neutral core can speak it too.
#include "host/core/platform.h"

namespace omb::host {

inline SessionTexts windowsSessionTexts() {
  return SessionTexts{
      .degradedLog = "会话 {} 已断开，按降级模式继续抓屏（≤{}fps，等待 mstsc 重连）",
      .degradedMsg = "会话已断开：桌面回落到默认分辨率，画面低频刷新、仍可操作；mstsc 重连后自动恢复",
      .pausedLog = "会话 {} 已断开，暂停推流（等待 mstsc 重连或本地保活）",
      .pausedMsg = "远程桌面已断开，画面暂停；保持 mstsc 连接或启用服务器本地保活服务后自动恢复",
      .lockedMsg = "这个桌面锁屏了：Windows 的安全桌面挡在前面，任何远程工具都抓不到画面。请在 mstsc 或本机输入密码解锁，画面会自动恢复。",
      .lockedLog = "抓屏持续失败：会话停在安全桌面（锁屏/登录界面），控制端看不到画面",
      .unlockedLog = "已退出安全桌面（桌面解锁），恢复推流",
  };
}

}  // namespace omb::host
