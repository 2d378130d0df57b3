'use strict';
// The WebAssembly build the tests use beside the module under test:
// TESSAVO_WASM_MODULE names it, else the build in build/wasm32-wasi, which
// the node and hosts stages make (buildWasm), as they make the native module.
// The WebAssembly test control (no wipes: TESSAVO_TEST_CONTROL) is built in
// build/wasm32-wasi-control, for the memory scan of a WebAssembly module.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('./addon');

const wasmPath = process.env.TESSAVO_WASM_MODULE
  ? path.resolve(process.env.TESSAVO_WASM_MODULE)
  : path.join(root, 'build', 'wasm32-wasi', 'tessavo-addon.wasm');
const wasmControlDir = path.join(root, 'build', 'wasm32-wasi-control');
const wasmControlPath = path.join(wasmControlDir, 'tessavo-addon.wasm');

const isWasm = (file) => path.extname(file) === '.wasm';

// Builds (or brings up to date) a WebAssembly tree with the package's
// defaults; `stdio` as for spawnSync.
function buildWasm({ dir = path.join(root, 'build', 'wasm32-wasi'), control = false, stdio = 'pipe' } = {}) {
  const env = { ...process.env };
  delete env.TESSAVO_BUILTIN;
  const { jobs } = require('../../../scripts/jobs');
  const steps = [
    ['-S', root, '-B', dir, `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', 'wasm32-wasi.cmake')}`,
      `-DTESSAVO_EMNAPI=${path.dirname(require.resolve('emnapi/package.json', { paths: [root] }))}`,
      '-DCMAKE_BUILD_TYPE=Release', `-DTESSAVO_TEST_CONTROL=${control ? 'ON' : 'OFF'}`],
    ['--build', dir, '--target', 'tessavo-addon', '-j', String(jobs())],
  ];
  for (const args of steps) {
    const r = spawnSync('cmake', args, { cwd: root, env, stdio, encoding: 'utf8' });
    if (r.error) throw r.error;
    if (r.status !== 0) throw new Error(`the WebAssembly build in ${dir} failed${stdio === 'pipe' ? `:\n${r.stdout}\n${r.stderr}` : ''}`);
  }
  return path.join(dir, 'tessavo-addon.wasm');
}

// The WebAssembly control module's path, after building it if it is not there.
function ensureWasmControl() {
  if (!fs.existsSync(wasmControlPath)) buildWasm({ dir: wasmControlDir, control: true });
  return wasmControlPath;
}

module.exports = { wasmPath, wasmControlPath, isWasm, buildWasm, ensureWasmControl };
