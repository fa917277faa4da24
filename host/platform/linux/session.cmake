# Host session services on Linux: identity and activity from logind's state
# files, the X screensaver for the lock state, the per-session lock file and
# wake socket, /proc for siblings, a detached shell for self-restart.
pkg_check_modules(OMB_XSS REQUIRED IMPORTED_TARGET x11 xscrnsaver)
add_library(omb_host_session_linux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host_platform_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_lock_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_ops_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_ops_linux.cpp
)
target_include_directories(omb_host_session_linux PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_session_linux PUBLIC omb_host_core PRIVATE PkgConfig::OMB_XSS)
