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
// The hosts of those targets: wine for the Windows node, qemu and the arm64
// C and C++ libraries for the arm64 node.
const WINE = ['wine', 'wine64'];
const ARM64_HOST = ['qemu-user-static', 'libc6-arm64-cross', 'libstdc++6-arm64-cross'];

module.exports = {
  cpp: [...BUILD, ...GTEST],
  node: BUILD,
  prebuild: [...BUILD, ...CROSS_ARM64, ...CROSS_WIN64],
  // GoogleTest's sources, built for each target.
  'cpp-cross': [...BUILD, 'googletest', ...CROSS_ARM64, ...CROSS_WIN64, ...WINE, ...ARM64_HOST],
  hosts: BUILD,
  asan: [...BUILD, ...GTEST],
  valgrind: [...BUILD, ...GTEST, 'valgrind'],
  'node-asan': BUILD,
  lint: ['cppcheck'],
  // libFuzzer comes with clang's runtime libraries.
  fuzz: ['cmake', 'make', 'clang', 'libclang-rt-14-dev'],
  'win32-x64': [...BUILD, ...CROSS_WIN64, ...WINE],
  'linux-arm64': [...BUILD, ...CROSS_ARM64, ...ARM64_HOST],
  install: [...BUILD, ...CROSS_ARM64, ...CROSS_WIN64, ...WINE, ...ARM64_HOST],
};
