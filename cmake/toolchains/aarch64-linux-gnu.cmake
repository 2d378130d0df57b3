# Cross build for Linux arm64 with Debian's cross compilers (package
# g++-aarch64-linux-gnu):
#
#   cmake -S . -B build/linux-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_tessavo_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
