'use strict';
// The WebAssembly build as the fallback of the package entry: where the
// package has no native file for the host, or the host is a musl system
// (told by the program interpreter its executable names), or
// TESSAVO_ADDON_WASM=1 asks for it, the entry takes
// prebuilds/wasm32-wasi/tessavo-addon.wasm, checked against its shipped
// digest like any prebuilt file, and answers as the native module does; a
// native install loads none of the WebAssembly loader.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { root, addonPath, runNode } = require('./support/addon');
const { wasmPath } = require('./support/wasm');
const { findRoom } = require('../../lib/settings/builtin-room');
const { onMusl } = require('../../lib/trust/wasm-module');
const { appModulePath } = require('../../lib/app/app-modules');
const { otherValues } = require('./support/builtin-settings');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-wasm-fallback-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const here = `${process.platform}-${process.arch}`;

// A 64-bit little-endian ELF executable whose program headers hold one
// PT_INTERP naming `interpreter` (none: a static executable).
function executable(name, interpreter) {
  const header = Buffer.alloc(64);
  header.writeUInt32BE(0x7f454c46, 0);
  header[4] = 2; // 64-bit
  header[5] = 1; // little-endian
  header[6] = 1;
  header.writeUInt16LE(2, 16); // an executable
  header.writeUInt16LE(62, 18);
  header.writeBigUInt64LE(64n, 32); // program headers right after
  header.writeUInt16LE(64, 52);
  header.writeUInt16LE(56, 54);
  header.writeUInt16LE(interpreter ? 1 : 0, 56);
  const text = Buffer.from(`${interpreter || ''}\0`, 'latin1');
  const ph = Buffer.alloc(56);
  if (interpreter) {
    ph.writeUInt32LE(3, 0); // PT_INTERP
    ph.writeBigUInt64LE(120n, 8);
    ph.writeBigUInt64LE(BigInt(text.length), 32);
  }
  const file = path.join(tmp, name);
  fs.writeFileSync(file, Buffer.concat([header, interpreter ? ph : Buffer.alloc(0), interpreter ? text : Buffer.alloc(0)]));
  return file;
}

test('a musl system is told by the program interpreter of the running executable', { skip: process.platform !== 'linux'
  && 'the interpreter is an ELF system\'s' }, () => {
  const cases = [
    ['musl x64', '/lib/ld-musl-x86_64.so.1', true],
    ['musl arm64', '/lib/ld-musl-aarch64.so.1', true],
    ['glibc x64', '/lib64/ld-linux-x86-64.so.2', false],
    ['glibc s390x', '/lib/ld64.so.1', false],
    ['static', null, false],
  ];
  for (const [name, interpreter, musl] of cases) {
    assert.equal(onMusl(executable(name.replace(/ /g, '-'), interpreter)), musl, name);
  }
  assert.equal(onMusl(path.join(tmp, 'missing')), false, 'a file that is not there');
  fs.writeFileSync(path.join(tmp, 'script'), '#!/bin/sh\n');
  assert.equal(onMusl(path.join(tmp, 'script')), false, 'not an ELF file');
  assert.equal(onMusl(), false, 'this node, a glibc one');
});

// A package folder with the entry's files, the WebAssembly loader's run-time
// packages beside it, and the prebuilt files `files` ({ target: bytes }),
// with the digests of `digests` (by default the files', null: none).
let n = 0;
function packageWith(files, { digests = files } = {}) {
  const dir = path.join(tmp, `app-${n++}`);
  const pkg = path.join(dir, 'node_modules', 'tessavo-addon');
  for (const f of ['lib', 'config']) fs.cpSync(path.join(root, f), path.join(pkg, f), { recursive: true });
  for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
  for (const dep of ['@emnapi', 'tslib']) {
    fs.symlinkSync(path.join(root, 'node_modules', dep), path.join(dir, 'node_modules', dep), 'junction');
  }
  fs.mkdirSync(path.join(pkg, 'prebuilds'));
  for (const [target, bytes] of Object.entries(files)) {
    const file = path.join(pkg, 'prebuilds', target, target === 'wasm32-wasi' ? 'tessavo-addon.wasm' : 'tessavo-addon.node');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
  }
  const listed = Object.fromEntries(Object.entries(digests || {}).map(([target, bytes]) => [target,
    { sha256: crypto.createHash('sha256').update(bytes).digest('hex'), crc32: zlib.crc32(bytes), size: bytes.length }]));
  if (digests) fs.writeFileSync(path.join(pkg, 'prebuilds', 'digests.json'), JSON.stringify({ files: listed }));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', dependencies: { 'tessavo-addon': '*' } }));
  return dir;
}

// What the package entry (or the entry `name`, such as the app's own) gives
// in the app `dir`: which kind of module file it loaded, and the answers of a
// few functions, or the error.
const PROBE = (name) => `
let out;
try {
  const addon = require(${JSON.stringify(name)});
  out = {
    loaded: Object.keys(require.cache).some((f) => f.endsWith('.node')) ? 'native'
      : Object.keys(require.cache).some((f) => f.includes('@emnapi')) ? 'wasm' : 'none',
    md5: addon.md5('h\\u00e9llo\\u0000'), pk: addon.getPK(), play: addon.getPlaySignature({ b: 'B\\uD800', a: 1 }),
    text: addon.testRC6Decrypt(addon.testRC6Encrypt('\\u0000x', '0123456789ABCDEF0123456789ABCDEF'),
      '0123456789ABCDEF0123456789ABCDEF'),
  };
} catch (err) {
  out = { error: err.message };
}
process.stdout.write(JSON.stringify(out));`;

function probe(dir, env = {}, name = 'tessavo-addon') {
  const r = runNode(['-e', PROBE(name)], { cwd: dir, encoding: 'utf8',
    env: { ...process.env, TESSAVO_ADDON_PATH: '', TESSAVO_ADDON_WASM: '', TESSAVO_BUILTIN: '', ...env } });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const native = fs.readFileSync(addonPath);
const wasm = fs.readFileSync(wasmPath);

test('where no native file fits, the package entry takes the WebAssembly file, with the native answers', () => {
  const want = probe(packageWith({ [here]: native }));
  assert.equal(want.loaded, 'native');
  const cases = [
    ['no native file for this host', {}, { 'wasm32-wasi': wasm }],
    ['TESSAVO_ADDON_WASM=1, with a native file there', { TESSAVO_ADDON_WASM: '1' }, { [here]: native, 'wasm32-wasi': wasm }],
  ];
  for (const [what, env, files] of cases) {
    const got = probe(packageWith(files), env);
    assert.deepEqual(got, { ...want, loaded: 'wasm' }, what);
  }
  // Without a WebAssembly file the error names what was tried, the native file first.
  const none = probe(packageWith({}));
  assert.match(none.error, new RegExp(`prebuilds/${here}/tessavo-addon\\.node \\(prebuilt for ${here}\\): no such file\\n.*`
    + 'prebuilds/wasm32-wasi/tessavo-addon\\.wasm \\(prebuilt for wasm32-wasi, no native file for '), none.error);
});

test('a WebAssembly file damaged at full length is refused by its shipped digest before it runs', () => {
  const damaged = Buffer.from(wasm);
  damaged[findRoom(damaged) + 600] ^= 1;
  const refused = probe(packageWith({ 'wasm32-wasi': damaged }, { digests: { 'wasm32-wasi': wasm } }));
  assert.match(refused.error, /tessavo-addon\.wasm \(prebuilt for wasm32-wasi, .*\): not the file its digest was taken of: its CRC-32 differs .*; the package ships its digest/);
  // Control: without the digests the same file runs, and only its room's
  // own check stops the functions that need a built-in value.
  const ran = probe(packageWith({ 'wasm32-wasi': damaged }, { digests: null }));
  assert.match(ran.error, /The module's built-in values are damaged/);
});

// An app with its own values on a host without a native file: `tessavo-addon
// build` makes its module from the WebAssembly file with no compiler (the
// package copy has no sources to build), verify checks it here by its
// answers, and the app's entry takes it only with its stamp.
test('an app\'s own values go into its own WebAssembly module, which its entry takes with its stamp only', () => {
  const dir = packageWith({ 'wasm32-wasi': wasm });
  const pkg = path.join(dir, 'node_modules', 'tessavo-addon');
  fs.cpSync(path.join(root, 'bin'), path.join(pkg, 'bin'), { recursive: true });
  const values = otherValues();
  fs.mkdirSync(path.join(dir, 'config'));
  fs.writeFileSync(path.join(dir, 'config', 'tessavo.json'), JSON.stringify(values, null, 2));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', dependencies: { 'tessavo-addon': '*' },
    'tessavo-addon': { builtin: 'config/tessavo.json' } }));
  const env = { ...process.env, TESSAVO_ADDON_PATH: '', TESSAVO_ADDON_WASM: '', TESSAVO_BUILTIN: '' };
  const tessavo = (args) => runNode([path.join(pkg, 'bin', 'tessavo.js'), ...args], { cwd: dir, encoding: 'utf8', env });
  const shown = (r) => `status ${r.status}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;
  const r = tessavo(['build']);
  assert.equal(r.status, 0, shown(r));
  const file = appModulePath(dir, null, 'wasm32-wasi');
  assert.ok(file.endsWith(path.join('wasm32-wasi', 'tessavo-addon.wasm')), file);
  assert.ok(r.stdout.includes(`wrote ${file}\n`), shown(r));
  for (const value of [values.playConstant, values.xdConstant]) assert.ok(!(r.stdout + r.stderr).includes(value));
  assert.deepEqual(fs.readdirSync(path.dirname(path.dirname(file))), ['wasm32-wasi'], 'the module of this host only');
  const v = tessavo(['verify', '--builtin', 'config/tessavo.json', '--module', file]);
  assert.equal(v.status, 0, shown(v));

  const own = probe(dir, {}, './tessavo');
  assert.equal(own.loaded, 'wasm');
  assert.equal(own.pk, values.publicKeyPem);
  // Control: the same file without its stamp is not the app's module.
  fs.rmSync(`${file}.stamp.json`);
  const unstamped = probe(dir, {}, './tessavo');
  assert.match(unstamped.error, /no module built from them for this app loads/, unstamped.error);
  assert.match(unstamped.error, /tessavo-addon\.wasm \(the app's own module, no native file for [^)]*\): no stamp beside it/, unstamped.error);
});
