# The viewer's Windows back ends (and the neutral pieces they stand on).
add_subdirectory(viewer/discover)
if(EXISTS ${PROJECT_SOURCE_DIR}/viewer/platform/windows/CMakeLists.txt)
  add_subdirectory(viewer/platform/windows)
endif()
