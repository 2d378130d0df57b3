# The WebAssembly module (wasm32-wasi) with Debian's clang, lld and wasi-libc
# (packages clang-14, lld-14, wasi-libc, libclang-rt-14-dev-wasm32,
# libc++-14-dev-wasm32, libc++abi-14-dev-wasm32), and the Node-API functions
# of emnapi's C library (the npm package emnapi, a dev dependency):
#
#   cmake -S . -B build/wasm32-wasi \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/wasm32-wasi.cmake \
#     -DTESSAVO_EMNAPI=node_modules/emnapi
#   cmake --build build/wasm32-wasi --target tessavo-addon
#
# wasi-libc's headers and libraries are where Debian puts them
# (/usr/include/wasm32-wasi, /usr/lib/wasm32-wasi), which this clang finds
# for the target by itself. No C++ exceptions: this toolchain has none for
# WebAssembly.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(TESSAVO_WASM ON)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions")
# The compiler checks build a library: a WebAssembly program needs flags of
# its own to link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
