# The tray icon (Shell_NotifyIcon) and the status panel painted with GDI.
add_library(omb_host_tray_win32 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_gdi.cpp)
target_include_directories(omb_host_tray_win32 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_tray_win32 PUBLIC omb_host_tray
  PRIVATE omb_common omb_host_version omb_host_clipboard_win32 user32 gdi32 shell32)
