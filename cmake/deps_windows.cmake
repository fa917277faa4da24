# The Windows cross build: Debian has no Windows builds of the libraries
# with binaries (OpenSSL, hiredis, Qt, GStreamer, ...), so only the
# header-only ones are used, from the build machine's /usr/include. That
# folder is not put on the include path as a whole: its C library headers
# would come before mingw's. A folder of links names just these libraries.
find_package(Threads REQUIRED)

set(omb_header_root ${CMAKE_BINARY_DIR}/header-only)
foreach(lib boost nlohmann fmt spdlog)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/install-deps.sh")
  endif()
  file(MAKE_DIRECTORY ${omb_header_root})
  file(CREATE_LINK /usr/include/${lib} ${omb_header_root}/${lib} SYMBOLIC)
endforeach()

add_library(omb_header_only INTERFACE)
target_include_directories(omb_header_only SYSTEM INTERFACE ${omb_header_root})
# Windows 10 and later.
target_compile_definitions(omb_header_only INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE omb_header_only ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE omb_header_only)
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE omb_header_only)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
