'use strict';
// The WebAssembly build the tests use beside the module under test:
// TESSAVO_WASM_MODULE names it, else the build in build/wasm32-wasi (the node
// stage makes it, as it makes the native module).
const path = require('node:path');
const { root } = require('./addon');

const wasmPath = process.env.TESSAVO_WASM_MODULE
  ? path.resolve(process.env.TESSAVO_WASM_MODULE)
  : path.join(root, 'build', 'wasm32-wasi', 'tessavo-addon.wasm');

module.exports = { wasmPath };
