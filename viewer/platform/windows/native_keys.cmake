# Physical key numbers of Windows (scan codes with the extended-key bit).
add_library(omb_viewer_native_keys_win32 STATIC ${CMAKE_CURRENT_LIST_DIR}/native_keys_win32.cpp)
target_include_directories(omb_viewer_native_keys_win32 PUBLIC ${PROJECT_SOURCE_DIR})
if(WIN32)
  # The name the viewer's window links, as on Linux.
  add_library(omb_viewer_native_keys ALIAS omb_viewer_native_keys_win32)
endif()
