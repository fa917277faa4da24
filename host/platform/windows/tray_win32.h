#pragma once
// The tray icon and status panel on the Windows desktop: a notification-area
// icon owned by a hidden message window, and the panel painted with GDI.
#include <memory>

#include "host/core/tray_ui.h"

namespace omb::host::win32 {

// The tray's message window, as a later start finds it to wake the running
// one (post it kShowPanelMessage).
inline constexpr const wchar_t* kTrayWindowClass = L"ZephraneTrayWnd";
inline constexpr const wchar_t* kTrayWindowTitle = L"ZephraneTray";
inline constexpr const wchar_t* kPanelWindowClass = L"ZephranePanel";
inline constexpr unsigned kTrayCallbackMessage = 0x8001;  // WM_APP + 1
inline constexpr unsigned kShowPanelMessage = 0x8002;     // WM_APP + 2

std::unique_ptr<TrayUi> makeWin32Tray();

}  // namespace omb::host::win32
