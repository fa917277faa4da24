# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread and std::mutex need). The runtime is linked in
# statically so that the programs run, under Wine too, without DLLs beside
# them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OMB_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${OMB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OMB_MINGW_PREFIX}-windres)

# Libraries and packages come from the mingw tree only; the build's own
# tools from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${OMB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
