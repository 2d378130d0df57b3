# Cross build for Linux on IBM Z (s390x, big-endian) with Debian's cross
# compilers (package g++-s390x-linux-gnu). No prebuilt file is made for it:
# the test run builds the unit tests and the module with it, to run the code
# on a processor that stores words most significant byte first.
#
#   cmake -S . -B build/linux-s390x \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake \
#     -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(_tessavo_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
