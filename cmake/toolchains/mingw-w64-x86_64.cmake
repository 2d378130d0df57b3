# Cross build for Windows x64 with Debian's MinGW-w64 compilers, posix thread
# model (package g++-mingw-w64-x86-64-posix):
#
#   cmake -S . -B build/win32-x64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers \
#     -DTESSAVO_SEAL_TOOL=<a tessavo_seal built for this machine>
#
# The module imports the host's Node-API delay-loaded from an import library
# that dlltool makes from node-api-headers' module definition files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_tessavo_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tessavo_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tessavo_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_tessavo_triple}-windres)
set(CMAKE_DLLTOOL ${_tessavo_triple}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${_tessavo_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
