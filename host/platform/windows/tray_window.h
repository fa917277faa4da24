#pragma once
// The tray's hidden message window, as a later start of the host finds it to
// wake the running one: it posts kShowPanelMessage and the tray shows its
// panel. No <windows.h> here: the single-instance lock includes it too.
namespace omb::host::win32 {

inline constexpr const wchar_t* kTrayWindowClass = L"ZephraneTrayWnd";
inline constexpr const wchar_t* kTrayWindowTitle = L"ZephraneTray";
inline constexpr unsigned kTrayCallbackMessage = 0x8001;  // WM_APP + 1
inline constexpr unsigned kShowPanelMessage = 0x8002;     // WM_APP + 2

}  // namespace omb::host::win32
