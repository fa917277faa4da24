# The Windows meaning of the neutral input events (no system headers: it is
# built and tested on every platform).
add_library(omb_host_input_win32_map STATIC ${CMAKE_CURRENT_LIST_DIR}/win32_input_map.cpp)
target_include_directories(omb_host_input_win32_map PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_input_win32_map PUBLIC omb_host_input)

# Input injection on Windows: SendInput, SetCursorPos and the input desktop.
if(WIN32)
  add_library(omb_host_input_win32 STATIC
    ${CMAKE_CURRENT_LIST_DIR}/input_injector_win32.cpp
  )
  target_include_directories(omb_host_input_win32 PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(omb_host_input_win32 PUBLIC omb_host_input PRIVATE omb_host_input_win32_map omb_host_process_info_windows omb_common user32 advapi32)
endif()
