# The assembled platform bundle: every seam of the host has its back end.
omb_win_test(windows_platform_tests SOURCES platform_test.cpp
  LIBS omb_host_platform_windows omb_common
  SUITES WindowsPlatform)
