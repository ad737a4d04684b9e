# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads
# flavour: it has std::thread, std::mutex and GCC 12's std::expected).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELLMORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELLMORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLMORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLMORA_MINGW_PREFIX}-windres)

# Look for libraries and headers of the target only, never of the build
# machine: a stray /usr/include would hand Linux headers to the cross
# compiler.
set(CMAKE_FIND_ROOT_PATH /usr/${VELLMORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
