# The clipboard through user32 (CF_UNICODETEXT, CF_DIB, CF_HDROP); pictures
# read from it become PNG files through the Windows Imaging Component.
add_library(omb_host_clipboard_win32 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png_wic.cpp)
target_include_directories(omb_host_clipboard_win32 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_clipboard_win32 PUBLIC omb_common
  PRIVATE omb_host_clip_blocks user32 shell32 ole32 windowscodecs uuid)
