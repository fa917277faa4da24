# The session, single-instance and process-level back ends and omb::Process,
# against real children under Wine. The child (omb_session_child) also
# stands in for tasklist, taskkill and netsh.
omb_win_test(session_tests
  SOURCES session_process_test.cpp session_lock_test.cpp session_ops_test.cpp session_system_test.cpp
  LIBS omb_host_session_windows omb_common user32 advapi32
  SUITES WinProcess WinInstance WinSession WinSystem WinCrashReport)
if(WIN32)
  add_executable(omb_session_child session_child.cpp)
  target_include_directories(omb_session_child PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(omb_session_child PRIVATE omb_host_session_windows omb_common shell32)
  add_dependencies(session_tests omb_session_child)
endif()
