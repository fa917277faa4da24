# Screen capture on X11: MIT-SHM grabs with a plain GetImage fallback, skipped
# while DAMAGE reports nothing drawn.
add_library(omb_capture_x11 STATIC ${CMAKE_CURRENT_LIST_DIR}/capture_x11.cpp)
target_include_directories(omb_capture_x11 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_capture_x11 PUBLIC PkgConfig::XCB)
