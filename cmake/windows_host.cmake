# The host's pieces that build for Windows here: the platform-neutral modules
# the Windows back ends stand on (no third-party binaries), and the back ends.
add_subdirectory(host/input)
include(host/video/capture.cmake)
add_subdirectory(host/audio)
add_subdirectory(host/clip)
add_subdirectory(host/core)
add_subdirectory(host/tray)
add_subdirectory(host/platform/windows)
