# The session, single-instance and process-level services on Windows: WTS
# for the session's identity and state, a named mutex and a wake window for
# the single instance, tasklist/taskkill, netsh and cmd.exe for siblings,
# firewall rules and self-restart. The rules behind them have no system
# headers and are built on every platform (the Linux tests include this file).
add_library(omb_host_session_rules STATIC ${CMAKE_CURRENT_LIST_DIR}/session_rules.cpp)
target_include_directories(omb_host_session_rules PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_session_rules PUBLIC omb_common)

if(WIN32)
  # Elevation and integrity of processes and window owners: the session's
  # diagnostics and the injector's refusals both describe them.
  add_library(omb_host_process_info_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/process_info_windows.cpp)
  target_include_directories(omb_host_process_info_windows PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(omb_host_process_info_windows PUBLIC omb_host_session_rules omb_common PRIVATE advapi32 user32 psapi)

  add_library(omb_host_session_windows STATIC
    ${CMAKE_CURRENT_LIST_DIR}/crash_report_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/instance_lock_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_ops_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_ops_windows.cpp
  )
  target_include_directories(omb_host_session_windows PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(omb_host_session_windows PUBLIC omb_host_session_rules omb_host_process_info_windows omb_common
    PRIVATE wtsapi32 advapi32 user32 bcrypt psapi)
endif()
