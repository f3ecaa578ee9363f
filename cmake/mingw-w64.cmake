# Cross-building the Windows programs (x86_64, static) with Debian's mingw-w64
# (posix threads). KALVRETH_WINDOWS_PREFIX is the dependency prefix that
# scripts/windows-deps.sh builds; scripts/build-windows.sh passes it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KALVRETH_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KALVRETH_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALVRETH_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KALVRETH_MINGW}-windres)

# Try-compiles see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALVRETH_WINDOWS_PREFIX)
if(NOT KALVRETH_WINDOWS_PREFIX)
  message(FATAL_ERROR "Set KALVRETH_WINDOWS_PREFIX to the dependency prefix (scripts/build-windows.sh does)")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${KALVRETH_MINGW} ${KALVRETH_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's own .pc files only, with their static
# dependencies.
set(ENV{PKG_CONFIG_LIBDIR} ${KALVRETH_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
