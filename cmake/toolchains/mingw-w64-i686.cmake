# Cross build for Windows x86 (32-bit) with Debian's MinGW-w64 compilers,
# posix thread model (package g++-mingw-w64-i686-posix):
#
#   cmake -S . -B build/win32-ia32 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake \
#     -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers \
#     -DTESSAVO_SEAL_TOOL=<a tessavo_seal built for this machine>
#
# As for x64, the module imports the host's Node-API delay-loaded from an
# import library that dlltool makes from node-api-headers' module definition
# files (cmake/NodeApiImportLibrary.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

set(_tessavo_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_tessavo_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tessavo_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_tessavo_triple}-windres)
set(CMAKE_DLLTOOL ${_tessavo_triple}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${_tessavo_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
