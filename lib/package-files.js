'use strict';
// The names and files the package's scripts share, each defined or read here
// only:
//
//   NATIVE_FILE            the native module file's name, tessavo-addon.node
//   WASM_TARGET, WASM_FILE the WebAssembly build's target, wasm32-wasi, and
//                          its file's name, tessavo-addon.wasm
//   moduleFileName(target) the module file's name for `target`
//   hostTarget()           the target of this host, "<platform>-<arch>"
//   shippedDigests(root)   the digests of the prebuilt files of the package at
//                          `root` as they ship (prebuilds/digests.json), by
//                          target: { sha256, size }; {} where it ships none or
//                          the file cannot be read
//   packageVersion(root)   the version in the package.json at `root`

const path = require('node:path');

// The reader is loaded when a file is read: the names are on the package
// entry's way to its module file, the reader not always.
const readJsonFile = (file) => require('./json-text').readJsonFile(file);

const NATIVE_FILE = 'tessavo-addon.node';
const WASM_TARGET = 'wasm32-wasi';
const WASM_FILE = 'tessavo-addon.wasm';
const moduleFileName = (target) => (target === WASM_TARGET ? WASM_FILE : NATIVE_FILE);
const DIGESTS = path.join('prebuilds', 'digests.json');

const hostTarget = () => `${process.platform}-${process.arch}`;

function shippedDigests(root) {
  try {
    const { files } = readJsonFile(path.join(root, DIGESTS));
    return files !== null && typeof files === 'object' && !Array.isArray(files) ? files : {};
  } catch {
    return {};
  }
}

const packageVersion = (root) => readJsonFile(path.join(root, 'package.json')).version;

module.exports = { NATIVE_FILE, WASM_TARGET, WASM_FILE, moduleFileName, DIGESTS, hostTarget, shippedDigests, packageVersion };
