# LAN discovery's interface list (GetAdaptersAddresses) and UDP socket on Winsock.
add_library(omb_viewer_discovery_socket STATIC ${CMAKE_CURRENT_LIST_DIR}/discovery_socket_winsock.cpp)
target_include_directories(omb_viewer_discovery_socket PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_viewer_discovery_socket PUBLIC omb_common PRIVATE iphlpapi ws2_32)
