# The CLIPBOARD selection through xcb (XFixes for change notices, INCR for
# large transfers); libspng writes the image/png offer.
add_library(omb_host_clipboard_x11 STATIC ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11.cpp)
target_include_directories(omb_host_clipboard_x11 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_clipboard_x11 PUBLIC omb_host_core PRIVATE omb_common omb_host_clip_blocks PkgConfig::XCB PkgConfig::SPNG Threads::Threads)
