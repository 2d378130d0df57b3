'use strict';
// Where the tests find the built module file: the path in TESSAVO_ADDON_PATH,
// or the release build. `load(file)` returns the module's exports object
// itself: Node's require of a native file, or the WebAssembly build's own
// loader for a .wasm file (once a file, as require caches a native one).
// `loadCode` is the same call as source, for the children the tests start.
// `nodeCommand(args)` gives the command and arguments that start a child node
// like the one running the tests; `runNode(args, options)` runs one with
// spawnSync, `startNode(args, options, collect)` with spawn.
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const addonPath = process.env.TESSAVO_ADDON_PATH
  ? path.resolve(process.env.TESSAVO_ADDON_PATH)
  : path.join(root, 'build', 'Release', 'tessavo-addon.node');

const wasmInstances = new Map();

function load(file = addonPath) {
  if (path.extname(file) !== '.wasm') return require(file);
  // Opened as the package's loaders open it, so that they hand out the same
  // instance in this process, as require does for a *.node file.
  if (!wasmInstances.has(file)) {
    const opened = require(path.join(root, 'lib', 'trust', 'open-module')).openModule(file);
    if (!opened.exports) throw new Error(`${file}: ${opened.reason}`);
    wasmInstances.set(file, opened.exports);
  }
  return wasmInstances.get(file);
}

const loadCode = (fileCode = 'undefined') => `require(${JSON.stringify(__filename)}).load(${fileCode})`;

// A node built for another processor runs here behind an emulator; the
// command that starts it, as a JSON array, is in TESSAVO_NODE_LAUNCHER, and
// every child node the tests start goes behind it too (the children inherit
// the variable, and with it their own children).
const launcher = process.env.TESSAVO_NODE_LAUNCHER ? JSON.parse(process.env.TESSAVO_NODE_LAUNCHER) : [];

function nodeCommand(args) {
  if (!launcher.length) return [process.execPath, args];
  return [launcher[0], [...launcher.slice(1), process.execPath, ...args]];
}

// spawn of a child node, for a caller that collects what it prints and how it
// ends: `collect(child, resolve, reject)` hooks the caller's listeners, and
// the promise settles as the caller says. A child the host could not start
// at all (an 'error' from the spawn itself) is started again, up to three
// times, as in runNode below; what the voided child then reports is dropped.
function startNode(args, options, collect) {
  return new Promise((resolve, reject) => {
    const attempt = (n) => {
      const child = spawn(...nodeCommand(args), options);
      let voided = false;
      child.once('error', (err) => {
        if (n < 3 && String(err.syscall || '').startsWith('spawn')) {
          voided = true;
          attempt(n + 1);
        }
      });
      collect(child, (value) => voided || resolve(value), (err) => voided || reject(err));
    };
    attempt(1);
  });
}

// spawnSync of a child node. A child the host could not start at all (no
// status, no signal: seen now and then under wine on a busy machine) is
// started again, up to three times; a child that ran is returned as it ended.
function runNode(args, options) {
  let r;
  for (let attempt = 0; attempt < 3; attempt++) {
    r = spawnSync(...nodeCommand(args), options);
    if (!(r.error && r.status === null && r.signal === null)) break;
  }
  return r;
}

// The code of the module's own error with `message`: a seed of the wrong
// length carries one, every other refusal is a plain Error without a code.
function ownErrorCode(message) {
  return message === 'Seed is illegal' ? 'ERR_TESSAVO_ADDON_SEED_LENGTH' : undefined;
}

module.exports = { root, addonPath, load, loadCode, nodeCommand, runNode, startNode, ownErrorCode };
