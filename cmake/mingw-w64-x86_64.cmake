# Cross-compiles for 64-bit Windows with Debian's MinGW-w64, POSIX-threads variant
# (std::thread and friends need it). scripts/build-windows passes KORVANE_WINDOWS_SYSROOT:
# the folder holding the header-only libraries and the cross-built libmodbus.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_TRIPLE}-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_WINDOWS_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_TRIPLE} ${KORVANE_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must only see the libraries built for Windows, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} ${KORVANE_WINDOWS_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_STRIP ${KORVANE_MINGW_TRIPLE}-strip)
