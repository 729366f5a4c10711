# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the posix flavour, whose libstdc++
# has std::thread). The runtime is linked statically, so the programs need no MinGW DLLs beside them.
#
# Libraries are searched for only in the MinGW sysroot and in QUELLMAR_MINGW_PREFIX, the prefix that
# scripts/build-mingw-libs.sh fills with the cross-compiled OpenSSL, nghttp2, libsodium, fmt and the
# Boost headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELLMAR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELLMAR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELLMAR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELLMAR_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUELLMAR_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUELLMAR_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Passed on to the checks CMake compiles while it configures.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUELLMAR_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELLMAR_MINGW_TRIPLE})
if(QUELLMAR_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUELLMAR_MINGW_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${QUELLMAR_MINGW_PREFIX})
  # pkg-config must see only the cross-built .pc files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${QUELLMAR_MINGW_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests that run a built program run it under Wine.
find_program(QUELLMAR_WINE wine)
if(QUELLMAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLMAR_WINE})
endif()
