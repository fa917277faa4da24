# The viewer's Windows back ends: LAN discovery over Winsock on loopback and
# the interface list of GetAdaptersAddresses; the scan-code table against
# the system's own US layout.
omb_win_test(viewer_win32_tests
  SOURCES viewer_win32_test.cpp
  LIBS omb_viewer_discover omb_viewer_discovery_socket omb_viewer_native_keys_win32 omb_common user32 ws2_32
  SUITES WinsockDiscovery Win32ScanCodes)
