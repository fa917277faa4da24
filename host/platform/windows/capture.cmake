# Screen capture on Windows: GDI BitBlt into a DIB section, with DXGI desktop
# duplication (Direct3D 11, loaded at run time) asked first.
add_library(omb_capture_win32 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/capture_gdi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dxgi_duplication_d3d11.cpp
)
target_include_directories(omb_capture_win32 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_capture_win32 PUBLIC omb_capture PRIVATE omb_common user32 gdi32 ole32 dxguid uuid)
