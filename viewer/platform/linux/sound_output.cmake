# The viewer's sound device on Linux: a PulseAudio playback stream (PipeWire
# serves it through pipewire-pulse).
add_library(omb_viewer_sound_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/sound_output_pulse.cpp)
target_include_directories(omb_viewer_sound_pulse PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_viewer_sound_pulse PUBLIC omb_common PRIVATE omb_pulse)
