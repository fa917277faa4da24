# The capture logic without encoders: the capturer over the platform's screen
# operations and the DXGI duplication worker. Neutral, so the Windows build
# (which has no JPEG library) takes it too.
add_library(omb_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/capturer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dxgi_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dxgi_worker.cpp
)
target_include_directories(omb_capture PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_capture PUBLIC omb_common Threads::Threads)
