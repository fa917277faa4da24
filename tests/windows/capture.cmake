# Screen capture: GDI grabs of a window's known pixels, DXGI giving way to GDI.
omb_win_test(windows_capture_tests SOURCES capture_gdi_test.cpp capture_dxgi_test.cpp
  LIBS omb_capture_win32 omb_capture omb_common user32 gdi32
  SUITES CaptureTest DxgiFallbackTest)
