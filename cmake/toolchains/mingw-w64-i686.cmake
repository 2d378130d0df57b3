# Cross build for Windows x86 (32-bit) with Debian's MinGW-w64 compilers,
# posix thread model (package g++-mingw-w64-i686-posix):
#
#   cmake -S . -B build/win32-ia32 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake \
#     -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers
#
# As for x64, the module imports the host's Node-API delay-loaded from an
# import library that dlltool makes from node-api-headers' module definition
# files (cmake/NodeApiImportLibrary.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

set(_tessavo_triple i686-w64-mingw32)
set(_tessavo_suffix -posix)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
