# LAN discovery's interface list and UDP socket on POSIX.
add_library(omb_viewer_discovery_socket STATIC ${CMAKE_CURRENT_LIST_DIR}/discovery_socket_posix.cpp)
target_include_directories(omb_viewer_discovery_socket PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_viewer_discovery_socket PUBLIC omb_common)
