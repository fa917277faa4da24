# The Windows clipboard back end on Wine's clipboard: round trips of text,
# pictures and file lists with the blocks checked byte by byte, and a
# clipboard held by another thread.
omb_win_test(clipboard_win32_tests
  SOURCES clipboard_win32_test.cpp
  LIBS omb_host_clipboard_win32 omb_host_clip_blocks user32 shell32 ole32 windowscodecs uuid
  SUITES Win32ClipboardText Win32ClipboardPicture Win32ClipboardFiles Win32ClipboardBusy)
