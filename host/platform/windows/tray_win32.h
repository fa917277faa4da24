#pragma once
// The tray icon and status panel on the Windows desktop: a notification-area
// icon owned by a hidden message window, and the panel painted with GDI.
#include <memory>

#include "host/core/tray_ui.h"
#include "host/platform/windows/tray_window.h"

namespace omb::host::win32 {

inline constexpr const wchar_t* kPanelWindowClass = L"ZephranePanel";

std::unique_ptr<TrayUi> makeWin32Tray();

}  // namespace omb::host::win32
