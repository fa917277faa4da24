# The Windows build (the windows-cross preset: the relay and the pieces it
# stands on), made beside the Linux build in <build>/windows when the
# mingw-w64 compiler and Wine are installed, so that the relay's wire tests
# can run it under Wine.
find_program(OMB_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(OMB_WINE NAMES wine wine64 PATHS /usr/lib/wine)
find_program(OMB_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
set(omb_windows_default OFF)
# The sanitizer build leaves it to the plain one: the Windows program is the
# same, and Wine under a sanitized test client only costs time.
if(OMB_MINGW_CXX AND OMB_WINE AND OMB_WINESERVER AND NOT OMB_SANITIZE)
  set(omb_windows_default ON)
endif()
option(OMB_WINDOWS_RELAY "Cross-build the Windows relay and test it under Wine" ${omb_windows_default})
if(NOT OMB_WINDOWS_RELAY)
  return()
endif()

include(ExternalProject)
set(OMB_WINDOWS_RELAY_EXE ${CMAKE_BINARY_DIR}/windows/relay/relay.exe)
set(omb_cross_args)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND omb_cross_args -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
       -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(windows_relay
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/windows
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${CMAKE_BINARY_DIR}/windows --preset windows-cross
                    ${omb_cross_args}
  # Two jobs: the machines this runs on have two cores, shared with the
  # Linux build around it.
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/windows -j 2
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${OMB_WINDOWS_RELAY_EXE}
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
