'use strict';
// Which Node test files there are, and which of them need nothing but a host
// and the built module: the ones that run under other hosts (other Node
// versions, Bun, Deno, node.exe under wine, arm64 node under qemu).

const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// Every node:test file in tests/node/, as paths relative to the repository.
function nodeTestFiles() {
  return fs.readdirSync(path.join(root, 'tests', 'node'))
    .filter((f) => f.endsWith('.test.js') || f.endsWith('.test.mjs'))
    .sort()
    .map((f) => path.join('tests', 'node', f));
}

// Files that need build tools beside the host: the sealing tool's tests (they
// run the tool from a CMake build and compile its header with c++), the
// rebuilds with other settings files, the memory and symbol tests (they build
// the control module; readelf), the packed install (npm builds the module
// from source), the soak test's leaking control (it builds a control module
// unless given one), the host-binary installer's tests (npm), the tests of
// these scripts (they start the scripts, which run under Node alone), the app
// builds' tests (tessavo-addon build looks for CMake), the search of the
// messages about settings files (it runs the sealing tool), the check of
// the README's TypeScript snippet (TypeScript 7 from npm), the values room's
// build tests (they compile its header with c++ and build the control
// module), the fresh clone (npm installs and builds it) and the WebAssembly
// fallback's (it takes the WebAssembly build, which the node stage makes).
function needsCompiler(file) {
  return /^(builtin|rebuild|memory|exports|pack|host-binaries|soak-control|scripts|app-build|settings-messages|readme-types|room-build|checkout|wasm-fallback)\.test\./
    .test(path.basename(file));
}

// The node test files that need no compiler (nor npm), relative to the
// repository.
function nodeTestFilesWithoutCompiler() {
  return nodeTestFiles().filter((f) => !needsCompiler(f));
}

module.exports = { root, nodeTestFiles, nodeTestFilesWithoutCompiler, needsCompiler };
