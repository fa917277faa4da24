# Physical key numbers of the X11 window system.
add_library(omb_viewer_native_keys STATIC ${CMAKE_CURRENT_LIST_DIR}/native_keys_x11.cpp)
target_include_directories(omb_viewer_native_keys PUBLIC ${PROJECT_SOURCE_DIR})
