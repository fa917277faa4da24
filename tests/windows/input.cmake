# Input injection: SendInput moves the pointer and types into an EDIT control.
omb_win_test(windows_input_tests SOURCES input_sendinput_test.cpp
  LIBS omb_host_input_win32 omb_host_input omb_common user32
  SUITES SendInputTest)
