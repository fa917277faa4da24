# The viewer's sound device on Windows: a WASAPI shared-mode render stream on
# a thread of its own, fed through a converter to the device's mix format.
add_library(omb_viewer_sound_wasapi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sound_output_wasapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mix_converter.cpp)
target_include_directories(omb_viewer_sound_wasapi PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_viewer_sound_wasapi PUBLIC omb_common omb_host_wave_format PRIVATE ole32 uuid)
