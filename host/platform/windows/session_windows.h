#pragma once
// Windows back ends of the host's session, single-instance and process
// services, exposed for the tests that run them under Wine.
#include <memory>
#include <string>

#include "host/core/platform.h"

namespace omb::host::win {

// The show-panel request a later start posts to the running instance: the
// class of the tray's message window (the tray back end makes it and shows
// the panel when the message arrives) and the message.
inline constexpr wchar_t kWakeWindowClass[] = L"ZephraneTrayWnd";
inline constexpr unsigned kShowPanelMessage = 0x8000 + 2;  // WM_APP + 2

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

}  // namespace omb::host::win
