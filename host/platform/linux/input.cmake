# Input injection on X11: XTest through xcb.
add_library(omb_host_input_x11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/input_injector_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_keysyms.cpp
)
target_include_directories(omb_host_input_x11 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_input_x11 PUBLIC omb_host_input PRIVATE omb_common PkgConfig::XCB)
