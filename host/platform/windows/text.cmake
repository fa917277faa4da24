# UTF-8 to and from the UTF-16 of the Windows API.
add_library(omb_host_win32_text STATIC ${CMAKE_CURRENT_LIST_DIR}/wide_text.cpp)
target_include_directories(omb_host_win32_text PUBLIC ${PROJECT_SOURCE_DIR})
