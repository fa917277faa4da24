# The tray on Wine's desktop: the panel's pixels as GDI paints them, and the
# live icon, panel window and messages of the UI thread, also behind the
# tray's controller.
omb_win_test(tray_win32_tests
  SOURCES tray_win32_test.cpp
  LIBS omb_host_tray_win32 omb_host_tray omb_host_clipboard_win32 omb_host_version user32 gdi32 shell32
  SUITES Win32PanelPaint Win32Tray Win32TrayController)
