# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain.
# The -posix compilers: the win32 thread model has no std::mutex or
# std::thread. Libraries, headers and packages come from the mingw-w64 system
# root and from UPDATER_WINDOWS_DEPS (the dependencies that
# scripts/build-windows.sh builds); programs always come from the build host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
if(DEFINED ENV{UPDATER_WINDOWS_DEPS})
  set(UPDATER_WINDOWS_DEPS "$ENV{UPDATER_WINDOWS_DEPS}")
endif()
if(UPDATER_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${UPDATER_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the result is one executable without DLLs of its own.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
