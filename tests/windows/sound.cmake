# The WASAPI loopback on whatever audio Wine has: it opens, or says why not.
omb_win_test(sound_wasapi_tests
  SOURCES sound_wasapi_test.cpp
  LIBS omb_sound_wasapi ole32
  SUITES WasapiLoopback)

# Once more with an output device: a private PulseAudio null sink that Wine's
# audio driver finds, so the open gets past the device to the mix format.
find_program(OMB_PULSEAUDIO pulseaudio)
if(NOT WIN32 AND OMB_PULSEAUDIO)
  add_test(NAME wine.sound_wasapi_tests.WasapiLoopbackWithDevice
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with_pulse.sh ${omb_wine_script} run ${omb_wine_state}
            ${CMAKE_BINARY_DIR}/windows/tests/windows/sound_wasapi_tests.exe --gtest_filter=WasapiLoopback.*)
  set_tests_properties(wine.sound_wasapi_tests.WasapiLoopbackWithDevice PROPERTIES
    FIXTURES_REQUIRED wine_desktop RESOURCE_LOCK wine_desktop
    ENVIRONMENT "${omb_wine_env}" LABELS wine TIMEOUT 120)
endif()
