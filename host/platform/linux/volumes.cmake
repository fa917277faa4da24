# Roots of the host's file tree on Linux: "/", home and mounted volumes.
add_library(omb_volumes_linux STATIC ${CMAKE_CURRENT_LIST_DIR}/volumes_linux.cpp)
target_include_directories(omb_volumes_linux PUBLIC ${PROJECT_SOURCE_DIR})
