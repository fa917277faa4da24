# The viewer's WASAPI sound output: the mix-format converter, and the output
# on whatever audio Wine has (a named device that is not there must fail
# plainly).
omb_win_test(viewer_sound_tests
  SOURCES viewer_sound_test.cpp
  LIBS omb_viewer_sound_wasapi ole32
  SUITES MixConverter WasapiPlayback)

# Once more with an output device (a private PulseAudio null sink behind
# Wine's driver): the output opens, keeps the device's pace and stops pulling
# once destroyed; and a tone it plays is heard on the sink's monitor.
find_program(OMB_PULSEAUDIO pulseaudio)
find_program(OMB_PAREC parec)
if(NOT WIN32 AND OMB_PULSEAUDIO)
  set(omb_viewer_sound_exe ${CMAKE_BINARY_DIR}/windows/tests/windows/viewer_sound_tests.exe)
  add_test(NAME wine.viewer_sound_tests.WasapiPlaybackWithDevice
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with_pulse.sh ${omb_wine_script} run ${omb_wine_state}
            ${omb_viewer_sound_exe} --gtest_filter=WasapiPlayback.*)
  set_tests_properties(wine.viewer_sound_tests.WasapiPlaybackWithDevice PROPERTIES
    FIXTURES_REQUIRED wine_desktop RESOURCE_LOCK wine_desktop
    ENVIRONMENT "${omb_wine_env}" LABELS wine TIMEOUT 120)
  if(OMB_PAREC)
    add_test(NAME wine.viewer_sound_tests.WasapiHeard
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with_pulse.sh ${CMAKE_CURRENT_SOURCE_DIR}/sink_hears.sh
              ${omb_wine_script} run ${omb_wine_state} ${omb_viewer_sound_exe} --gtest_filter=WasapiHeard.*)
    set_tests_properties(wine.viewer_sound_tests.WasapiHeard PROPERTIES
      FIXTURES_REQUIRED wine_desktop RESOURCE_LOCK wine_desktop
      ENVIRONMENT "${omb_wine_env}" LABELS wine TIMEOUT 120)
  endif()
endif()

# And with the sound server killed under a playing output: it must notice.
if(NOT WIN32 AND OMB_PULSEAUDIO)
  add_test(NAME wine.viewer_sound_tests.WasapiDeviceLoss
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with_pulse.sh ${CMAKE_CURRENT_SOURCE_DIR}/sink_goes_away.sh
            ${omb_wine_script} run ${omb_wine_state} ${omb_viewer_sound_exe} --gtest_filter=WasapiDeviceLoss.*)
  set_tests_properties(wine.viewer_sound_tests.WasapiDeviceLoss PROPERTIES
    FIXTURES_REQUIRED wine_desktop RESOURCE_LOCK wine_desktop
    ENVIRONMENT "${omb_wine_env}" LABELS wine TIMEOUT 120)
endif()
