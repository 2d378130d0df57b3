# Cross build for Linux armv7 (32-bit, hard-float ABI) with Debian's cross
# compilers (package g++-arm-linux-gnueabihf):
#
#   cmake -S . -B build/linux-arm \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
#     -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(_tessavo_triple arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
