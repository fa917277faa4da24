# The WASAPI loopback on whatever audio Wine has: it opens, or says why not.
omb_win_test(sound_wasapi_tests
  SOURCES sound_wasapi_test.cpp
  LIBS omb_sound_wasapi ole32
  SUITES WasapiLoopback)
