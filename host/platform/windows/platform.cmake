# The host's platform bundle on Windows: every back end of this folder behind
# createHostPlatform(), and the drive letters as the file roots.
if(WIN32)
  add_library(omb_host_platform_windows STATIC
    ${CMAKE_CURRENT_LIST_DIR}/host_platform_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/volumes_windows.cpp
  )
  target_include_directories(omb_host_platform_windows PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(omb_host_platform_windows PUBLIC omb_common
    PRIVATE omb_host_session_windows omb_capture_win32 omb_host_input_win32 omb_host_clipboard_win32
            omb_sound_wasapi omb_host_tray_win32)
endif()
