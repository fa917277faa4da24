# System sound: loopback capture of the default output through WASAPI.
add_library(omb_sound_wasapi STATIC ${CMAKE_CURRENT_LIST_DIR}/sound_wasapi.cpp)
target_include_directories(omb_sound_wasapi PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_sound_wasapi PUBLIC omb_common PRIVATE omb_host_wave_format ole32 uuid)
