# Cross build for Windows x64 with Debian's MinGW-w64 compilers, posix thread
# model (package g++-mingw-w64-x86-64-posix):
#
#   cmake -S . -B build/win32-x64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers
#
# The module imports the host's Node-API delay-loaded from an import library
# that dlltool makes from node-api-headers' module definition files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_tessavo_triple x86_64-w64-mingw32)
set(_tessavo_suffix -posix)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
