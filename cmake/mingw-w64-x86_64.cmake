# Cross build of tavcom.exe for 64-bit Windows with Debian's mingw-w64 (the
# POSIX thread model, so that std::thread and std::mutex work):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVCOM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVCOM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVCOM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVCOM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVCOM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no DLL beside it: the C++ run-time, libgcc and
# winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine when no Windows machine runs them.
find_program(TAVCOM_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TAVCOM_WINE)
  find_program(TAVCOM_WINE NAMES wine wine64)
endif()
if(TAVCOM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVCOM_WINE})
endif()
