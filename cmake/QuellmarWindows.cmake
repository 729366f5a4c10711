# The Windows cross build (see cmake/toolchains/x86_64-w64-mingw32.cmake): what differs from the
# Linux build in finding the libraries. Everything else is found the same way, in the prefix of
# cross-compiled libraries.

if(NOT QUELLMAR_MINGW_PREFIX)
  message(FATAL_ERROR "QUELLMAR_MINGW_PREFIX is not set: run scripts/build-mingw-libs.sh and pass the "
                      "prefix it prints")
endif()

# Debian's Boost package configuration points at the host's /usr/include, which would put the host's
# C library headers before MinGW's. The prefix holds a link to the Boost headers alone.
set(boost_version_header ${QUELLMAR_MINGW_PREFIX}/include/boost/version.hpp)
if(NOT EXISTS ${boost_version_header})
  message(FATAL_ERROR "no Boost headers in ${QUELLMAR_MINGW_PREFIX}/include")
endif()
file(STRINGS ${boost_version_header} boost_version_line REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+)" "\\1" boost_version "${boost_version_line}")
if(boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or later is needed; found ${boost_version}")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QUELLMAR_MINGW_PREFIX}/include)
# Asio's Windows back end: Winsock 2 with the extensions of Windows 10, which the programs target.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                           # wingdi.h would define names such as BEGIN_PATH as macros.
                           NOGDI)
# System error messages in UTF-8, like every other text of the programs.
target_compile_definitions(Boost::headers INTERFACE BOOST_SYSTEM_USE_UTF8)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# MinGW declares the POSIX reentrant time functions (gmtime_r) only on request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# Every library in the prefix is static.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${QUELLMAR_MINGW_PREFIX})
