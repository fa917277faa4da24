# Host platform services on Linux: identity and activity from logind's state
# files, the X screensaver for the lock state, the per-session lock file and
# wake socket, /proc for siblings, a detached shell for self-restart, and the
# device factory (X11 capture and input, mounted volumes, PulseAudio sound).
pkg_check_modules(OMB_XSS REQUIRED IMPORTED_TARGET x11 xscrnsaver)
add_library(omb_host_platform_linux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crash_report_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_platform_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_lock_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_ops_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_ops_linux.cpp
)
target_include_directories(omb_host_platform_linux PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_platform_linux PUBLIC omb_host_core
  PRIVATE omb_capture_x11 omb_host_input_x11 omb_volumes_linux omb_sound_pulse omb_host_tray_qt omb_host_clipboard_x11 PkgConfig::OMB_XSS)
