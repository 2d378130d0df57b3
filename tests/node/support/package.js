'use strict';
// The packed package, for the tests that install it into fresh folders:
// npm runs with an environment of their own, `npm pack` of this checkout, and
// a consumer script that calls every function of the installed package and
// writes what it got to a file, with the check of those results.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('./addon');
const ref = require('./signing-reference');

const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

// The environment of the npm runs: no npm_* settings of an outer npm run
// (they name this repository as the project) beyond where npm keeps its
// cache and configuration, and no module path or settings file of this
// checkout; `extra` is laid over it.
function cleanEnv(extra = {}) {
  const keep = new Set(['npm_config_cache', 'npm_config_userconfig', 'npm_config_globalconfig', 'npm_config_nodedir',
    'npm_config_cafile', 'npm_config_registry', 'npm_config_proxy', 'npm_config_https_proxy', 'npm_config_noproxy']);
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^npm_/i.test(k) && !keep.has(k.toLowerCase())) continue;
    if (k === 'TESSAVO_ADDON_PATH' || k === 'TESSAVO_BUILTIN' || k === 'TESSAVO_BUILD_FROM_SOURCE') continue;
    env[k] = v;
  }
  env.PATH = `${path.dirname(process.execPath)}${path.delimiter}${env.PATH || ''}`;
  return { ...env, ...extra };
}

function run(cmd, args, cwd, { timeout = 120000, env = {} } = {}) {
  const r = spawnSync(cmd, args, { cwd, env: cleanEnv(env), encoding: 'utf8', timeout, maxBuffer: 64 << 20 });
  const tail = (s) => (s || '').split('\n').slice(-40).join('\n');
  const shown = `${cmd} ${args.join(' ')} (in ${cwd}) gave status ${r.status}, signal ${r.signal}`
    + `${r.error ? `, ${r.error.message}` : ''}\nstdout:\n${tail(r.stdout)}\nstderr:\n${tail(r.stderr)}`;
  return { ...r, shown };
}

// `npm pack` of this checkout into `dest`; returns the tarball's path. With
// `scripts`, npm runs the package's prepack step, which makes or checks the
// prebuilt files first (and fails without them).
function pack(dest, { scripts = false } = {}) {
  const r = run(npm, ['pack', '--pack-destination', dest, scripts ? '--ignore-scripts=false' : '--ignore-scripts',
    '--json'], root, { timeout: 600000 });
  assert.equal(r.status, 0, r.shown);
  const tarball = path.join(dest, JSON.parse(r.stdout)[0].filename);
  assert.ok(fs.existsSync(tarball), `npm pack reported ${tarball}, which does not exist`);
  return tarball;
}

// The names of the files in a tarball, without the leading package/.
function tarballFiles(tarball) {
  const r = spawnSync('tar', ['-tzf', tarball], { encoding: 'utf8' });
  assert.equal(r.status, 0, `tar -tzf ${tarball}: ${r.stderr}`);
  return r.stdout.split('\n').filter(Boolean).map((f) => f.replace(/^package\//, ''));
}

// A fresh folder with a package.json of its own, for an install.
function freshApp(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'),
    JSON.stringify({ name: 'tessavo-consumer', version: '1.0.0', private: true }, null, 2));
  return dir;
}

// Run in the folder where the tarball is installed (node consumer.js
// RESULT-FILE): calls every function and writes the results to the file,
// since `test` writes its report to standard output. `loaded` is the module
// file that was loaded, relative to the installed package.
const consumerCjs = `'use strict';
const fs = require('node:fs');
const path = require('node:path');
const addon = require('tessavo-addon');
const seed = '0123456789ABCDEF0123456789ABCDEF';
const encrypted = addon.testRC6Encrypt('a', seed);
const echoed = { marker: 1 };
const pkgDir = path.dirname(require.resolve('tessavo-addon'));
const result = {
  resolved: require.resolve('tessavo-addon'),
  loaded: Object.keys(require.cache).filter((f) => f.endsWith('.node'))
    .map((f) => path.relative(pkgDir, f).split(path.sep).join('/')),
  // The WebAssembly loader's run-time packages, loaded only where it serves.
  wasmLoaderLoaded: Object.keys(require.cache).some((f) => f.includes('@emnapi')),
  keys: Object.keys(addon),
  getPK: addon.getPK(),
  md5: addon.md5('hello'),
  play: addon.getPlaySignature({ b: 2, a: 1 }),
  score: addon.getScoreSignature({ b: 2, a: 1 }),
  xd: addon.testRC6Decrypt(addon.getXD('first', 'second'), process.argv[3] || seed),
  encrypted,
  decrypted: addon.testRC6Decrypt(encrypted, seed),
  signKey: addon.getSignKey('AAECAwQFBgcICQ=='),
  chatroom: addon.getChatroomSignKey('a', 'b', 'c', 'd'),
  testReturnsArgument: addon.test(echoed) === echoed,
};
fs.writeFileSync(process.argv[2], JSON.stringify(result));
`;

// The consumer's arguments: the result file, and the xd key of the values
// the module was built with (getXD's cipher text is read back under it).
const consumerArgs = (resultFile, settings) => ['consumer.js', resultFile, settings.xdConstant];

// Checks what the consumer wrote against the values of `settings`.
function checkConsumerResult(got, settings, what) {
  assert.deepEqual(got.keys, ['getPK', 'md5', 'getPlaySignature', 'getScoreSignature', 'getXD', 'testRC6Decrypt',
    'testRC6Encrypt', 'getSignKey', 'getChatroomSignKey', 'test'], what);
  assert.equal(got.getPK, settings.publicKeyPem, `getPK, ${what}`);
  assert.equal(got.md5, '5d41402abc4b2a76b9719d911017c592', `md5, ${what}`);
  assert.equal(got.play, ref.signatureOf('a=1&b=2&', settings.playConstant), `getPlaySignature, ${what}`);
  assert.equal(got.score, ref.signatureOf('a=1&b=2&', settings.scoreConstant), `getScoreSignature, ${what}`);
  assert.equal(got.chatroom, ref.chatroomKeyOf(settings.chatroomConstant, ['a', 'b', 'c', 'd']),
    `getChatroomSignKey, ${what}`);
  assert.deepEqual(got.signKey, ref.signKeyOf(Buffer.from('AAECAwQFBgcICQ==', 'base64'), settings.signKeyOffsets),
    `getSignKey, ${what}`);
  assert.equal(got.xd, 'second##first', `getXD, read back under the xd key, ${what}`);
  assert.equal(got.encrypted, 'exNIhOLwF0TygCwt70A00A==', `testRC6Encrypt of "a" under the test seed, ${what}`);
  assert.equal(got.decrypted, 'a', `testRC6Decrypt, ${what}`);
  assert.equal(got.testReturnsArgument, true, `test should return its argument, ${what}`);
  if (got.loaded.length) assert.equal(got.wasmLoaderLoaded, false, `a native module loaded the WebAssembly loader, ${what}`);
}

// The package's run-time dependencies, which an install lays beside it: the
// WebAssembly loader's (lib/trust/wasm-module.js: @emnapi/core, @emnapi/runtime)
// and theirs (@emnapi/wasi-threads, tslib). `entry` is a name in an app's
// node_modules (a scope folder for a scoped package) or in pnpm's store
// (name@version, with "+" for "/"). No build tool is among them.
const RUNTIME_DEPENDENCY = /^(@emnapi([+/](core|runtime|wasi-threads)(@|$)|$)|tslib(@|$))/;
const runtimeDependency = (entry) => RUNTIME_DEPENDENCY.test(entry);

// The 16 lines of the type report on a plain object.
const objectReport = ['array', 'arraybuffer', 'boolean', 'buffer', 'dataview', 'empty', 'external', 'function', 'null',
  'number', 'object', 'promise', 'string', 'symbol', 'typedarray', 'undefined']
  .map((label) => `${label}: ${label === 'object' ? 1 : 0}\n`).join('');

// Stand-ins for the build tools in a folder of `dir`: each call is noted and
// fails. `env()` puts them first on PATH (after node's own folder, so that
// npm and npx are this node's); `calls()` is what was called since the last
// `reset()`.
function buildToolStandIns(dir) {
  const bin = path.join(dir, 'no-build-tools');
  const log = path.join(dir, 'build-tool-calls.log');
  fs.mkdirSync(bin, { recursive: true });
  for (const tool of ['cmake', 'make', 'ninja', 'c++', 'g++', 'gcc', 'cc', 'clang', 'clang++']) {
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\necho "${tool} $*" >> '${log}'\nexit 1\n`, { mode: 0o755 });
  }
  return {
    env: () => ({ PATH: `${bin}${path.delimiter}${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH}` }),
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''),
    reset: () => fs.rmSync(log, { force: true }),
  };
}

module.exports = {
  npm, cleanEnv, run, pack, tarballFiles, freshApp, consumerCjs, consumerArgs, checkConsumerResult, objectReport,
  buildToolStandIns, runtimeDependency,
};
