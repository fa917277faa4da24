# System sound on Linux: the monitor of the default sink through the
# PulseAudio client library (PipeWire serves it through pipewire-pulse).
add_library(omb_sound_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/sound_pulse.cpp)
target_include_directories(omb_sound_pulse PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_sound_pulse PUBLIC omb_common PRIVATE omb_pulse)
