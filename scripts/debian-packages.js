'use strict';
// The Debian packages each test stage needs, by stage: the one list of them.
// `npm test` (scripts/system-packages.js) reads it before it runs a stage and
// installs what the stages it was asked for lack; nothing else reads it.
//
// An entry is a package name, or `name:arch` for a package of another
// architecture than this machine's (e.g. `wine32:i386`): that architecture is
// added with `dpkg --add-architecture` before the package lists are updated.
// A stage missing from the table needs no package.

// CMake, make and a compiler for this machine (binutils, with readelf and
// objdump, comes with g++): the module build and every CMake build.
const BUILD = ['cmake', 'make', 'g++'];
const GTEST = ['libgtest-dev', 'libgmock-dev'];
// The cross compilers of the prebuilt targets, with their binutils.
const CROSS_ARM64 = ['g++-aarch64-linux-gnu', 'binutils-aarch64-linux-gnu'];
const CROSS_WIN64 = ['g++-mingw-w64-x86-64-posix', 'binutils-mingw-w64-x86-64'];
const CROSS_ARM = ['g++-arm-linux-gnueabihf', 'binutils-arm-linux-gnueabihf'];
const CROSS_WIN32 = ['g++-mingw-w64-i686-posix', 'binutils-mingw-w64-i686'];
const CROSS_PREBUILT = [...CROSS_ARM64, ...CROSS_WIN64, ...CROSS_ARM, ...CROSS_WIN32];
// The WebAssembly build (cmake/toolchains/wasm32-wasi.cmake): clang and lld
// with wasi-libc and the wasm32 runtime, C++ and C++ ABI libraries.
const WASM = ['clang-14', 'lld-14', 'wasi-libc', 'libclang-rt-14-dev-wasm32', 'libc++-14-dev-wasm32',
  'libc++abi-14-dev-wasm32'];
// The big-endian stage's target, which has no prebuilt file.
const CROSS_S390X = ['g++-s390x-linux-gnu', 'binutils-s390x-linux-gnu'];
// The hosts of those targets: wine for the Windows node (32-bit wine for the
// x86 one), qemu and the target's C and C++ libraries for the Linux nodes.
const WINE = ['wine', 'wine64'];
const WINE32 = [...WINE, 'wine32:i386'];
const ARM64_HOST = ['qemu-user-static', 'libc6-arm64-cross', 'libstdc++6-arm64-cross'];
const ARM_HOST = ['qemu-user-static', 'libc6-armhf-cross', 'libstdc++6-armhf-cross'];
const S390X_HOST = ['qemu-user-static', 'libc6-s390x-cross', 'libstdc++6-s390x-cross'];

module.exports = {
  cpp: [...BUILD, ...GTEST],
  node: [...BUILD, ...WASM],
  prebuild: [...BUILD, ...CROSS_PREBUILT, ...WASM],
  // GoogleTest's sources, built for each target.
  'cpp-cross': [...BUILD, 'googletest', ...CROSS_ARM64, ...CROSS_WIN64, ...WINE, ...ARM64_HOST],
  hosts: [...BUILD, ...WASM],
  asan: [...BUILD, ...GTEST],
  valgrind: [...BUILD, ...GTEST, 'valgrind'],
  'node-asan': BUILD,
  lint: ['cppcheck'],
  // libFuzzer comes with clang's runtime libraries.
  fuzz: ['cmake', 'make', 'clang', 'libclang-rt-14-dev'],
  'win32-x64': [...BUILD, ...CROSS_WIN64, ...WINE],
  'linux-arm64': [...BUILD, ...CROSS_ARM64, ...ARM64_HOST],
  'linux-arm': [...BUILD, ...CROSS_ARM, ...ARM_HOST],
  'win32-ia32': [...BUILD, ...CROSS_WIN32, ...WINE32],
  'big-endian': [...BUILD, 'googletest', ...CROSS_S390X, ...S390X_HOST],
  install: [...BUILD, ...CROSS_PREBUILT, ...WASM, ...WINE32, ...ARM64_HOST, ...ARM_HOST],
};
