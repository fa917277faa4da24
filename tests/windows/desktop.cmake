# The test desktop itself: what every other Windows test takes for granted.
omb_win_test(windows_desktop_tests SOURCES desktop_test.cpp LIBS user32 gdi32 SUITES WineDesktop)
