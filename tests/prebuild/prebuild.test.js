'use strict';
// The prebuilt module files and the cross builds that make them: each file is
// a module for its own platform and processor, the Windows files need nothing
// but the system's DLLs and bind Node-API late, the files are sealed from the
// settings file the build would use, and the build refuses or names what it
// cannot do. The files under prebuilds/ are those of `npm run prebuilds`,
// which the test stage runs first.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const { checkSettings } = require('../../lib/settings/builtin-settings');
const { sealedModule } = require('../../lib/settings/sealed-module');
const { TARGETS, moduleOf } = require('../../scripts/prebuild-stamp');
const prebuild = path.join(root, 'scripts', 'prebuild.js');
const prebuilt = (target) => path.join(root, 'prebuilds', target, moduleOf(target));

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-prebuild-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function run(cmd, args, options = {}) {
  return spawnSync(cmd, args, { cwd: root, encoding: 'utf8', timeout: 240000, maxBuffer: 64 << 20, ...options });
}

// The machine a module file is for, read from its header: ELF e_machine, or
// the PE file header's machine and its DLL flag; a WebAssembly module by what
// it imports and exports, which for the module is the Node-API functions
// (napi, and emnapi's own under env), two WASI functions and no other.
function machineOf(file) {
  const b = fs.readFileSync(file);
  if (b.readUInt32BE(0) === 0x0061736d) {
    const m = new WebAssembly.Module(b);
    const imports = new Set(WebAssembly.Module.imports(m).map((i) => (i.module === 'wasi_snapshot_preview1'
      ? `wasi ${i.name}` : i.module)));
    const exports = WebAssembly.Module.exports(m).map((e) => e.name).sort();
    return `wasm32 module importing ${[...imports].sort().join(', ')}; exporting ${exports.join(', ')}`;
  }
  if (b.readUInt32BE(0) === 0x7f454c46) {
    const kind = b.readUInt16LE(16) === 3 ? 'shared object' : `ELF type ${b.readUInt16LE(16)}`;
    const bits = b[4] === 2 ? '' : ' (32-bit)';
    return { 0x3e: 'linux x64', 0xb7: 'linux arm64', 0x28: 'linux arm' }[b.readUInt16LE(18)] + `${bits} ${kind}`;
  }
  if (b.toString('latin1', 0, 2) === 'MZ') {
    const pe = b.readUInt32LE(0x3c);
    assert.equal(b.toString('latin1', pe, pe + 4), 'PE\0\0', `${file}: no PE header`);
    const machine = { 0x8664: 'win32 x64', 0x14c: 'win32 ia32' }[b.readUInt16LE(pe + 4)];
    const dll = (b.readUInt16LE(pe + 22) & 0x2000) !== 0;
    const symbols = b.readUInt32LE(pe + 12) !== 0 || b.readUInt32LE(pe + 16) !== 0;
    return `${machine} ${dll ? 'DLL' : 'executable'}${symbols ? ' with a symbol table' : ''}`;
  }
  return 'unknown';
}

// The Linux files' dynamic symbols and symbol tables are checked by the
// module-file export test, which the test stage runs on each of them.
test('each prebuilt file is a module for its own platform and processor, the Windows ones stripped', () => {
  for (const [target, want] of [
    ['linux-x64', 'linux x64 shared object'],
    ['linux-arm64', 'linux arm64 shared object'],
    ['linux-arm', 'linux arm (32-bit) shared object'],
    ['win32-x64', 'win32 x64 DLL'],
    ['win32-ia32', 'win32 ia32 DLL'],
    ['wasm32-wasi', 'wasm32 module importing env, napi, wasi fd_write, wasi poll_oneoff; exporting '
      + '__indirect_function_table, _initialize, free, malloc, memory, napi_register_wasm_v1, tessavo_room'],
  ]) {
    assert.equal(machineOf(prebuilt(target)), want, target);
  }
});

for (const [target, objdump] of [['win32-x64', 'x86_64-w64-mingw32-objdump'], ['win32-ia32', 'i686-w64-mingw32-objdump']]) {
  test(`the ${target} file needs only system DLLs, exports nothing and takes Node-API from node.exe late`, () => {
    const text = run(objdump, ['-p', prebuilt(target)]).stdout;
    const dlls = [...text.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase()).sort();
    // No libstdc++, libgcc or winpthread DLL: the runtimes are linked in. No
    // plain import of node.exe: it would fail in any executable of another name.
    assert.deepEqual(dlls, ['kernel32.dll', 'msvcrt.dll']);
    const counts = text.match(/Number in:\s+Export Address Table\s+([0-9a-f]+)\s+\[Name Pointer\/Ordinal\] Table\s+([0-9a-f]+)/);
    assert.ok(counts, 'objdump shows no export table');
    assert.deepEqual([counts[1], counts[2]].map((n) => parseInt(n, 16)), [0, 0], 'the file exports symbols');
    // The delayed import names the host's executable, and the import library
    // holds the functions the module calls.
    const bytes = fs.readFileSync(prebuilt(target));
    assert.ok(bytes.includes(Buffer.from('node.exe\0')), 'no delayed import of node.exe');
    for (const fn of ['napi_module_register', 'napi_create_function', 'napi_get_value_string_utf8']) {
      assert.ok(bytes.includes(Buffer.from(`${fn}\0`)), `${fn} is not imported`);
    }
  });
}

// Each file keeps its values room in the section the module reads it from
// (ELF .tessavo_room inside a loaded segment, PE .tsvroom, the WebAssembly
// data segment at the address it exports), and a faked room in any of them
// is refused by the reader, by verify where the file does not run here, and
// by the sealer of copies, where the old reader, a scan for the room's magic,
// took the decoy (tests/node/support/room-fakes.js, the control).
test('each prebuilt file keeps its room in its own section, and a faked room in it is refused', () => {
  const { findRoom, readRoom, RoomError, SIZE, MAGIC } = require('../../lib/settings/builtin-room');
  const { sectionPlace } = require('../../lib/trust/module-file');
  const { fakes, scannedRoom, packageWith } = require('../node/support/room-fakes');
  const { sealRoom } = require('../../lib/settings/builtin-settings');
  const { file: settingsFile, other } = otherSettings();
  const otherRoom = sealRoom(checkSettings(settingsFile).settings);
  const host = `${process.platform}-${process.arch}`;
  for (const target of TARGETS) {
    const image = fs.readFileSync(prebuilt(target));
    const place = sectionPlace(image, require('../../lib/settings/builtin-room').SECTIONS);
    assert.equal(place.size, SIZE, `${target}: ${place.fault}`);
    assert.equal(findRoom(image), place.offset, target);
    assert.equal(image.indexOf(MAGIC), place.offset, target);
    for (const [i, { what, bytes, refused, scan }] of fakes(image, otherRoom).entries()) {
      const label = `${target}: ${what}`;
      assert.throws(() => findRoom(bytes), (err) => err instanceof RoomError && refused.test(err.message), label);
      const scanned = scannedRoom(bytes);
      if (scan === 'decoy') assert.equal(readRoom(scanned).publicKeyPem, other.publicKeyPem, `${label}: the scan`);
      const pkg = packageWith(path.join(tmp, `faked-${target}-${i}`), target, bytes);
      assert.throws(() => sealedModule(pkg, target, checkSettings(settingsFile).settings),
        (err) => err instanceof RoomError && refused.test(err.message), `${label}: the sealer`);
      // verify reads the room of a native file that does not run here.
      if (target === host || target === 'wasm32-wasi') continue;
      const faked = path.join(pkg, 'faked.node');
      fs.writeFileSync(faked, bytes);
      const r = run(process.execPath, [path.join(root, 'bin', 'tessavo.js'), 'verify', '--builtin', settingsFile,
        '--module', faked]);
      assert.equal(r.status, 2, `${label}: ${r.stdout}${r.stderr}`);
      const m = /^tessavo-addon: verify: cannot check the module .*, which does not load here: (.*)\n$/.exec(r.stderr);
      assert.ok(m && refused.test(m[1]), `${label}: ${r.stderr}`);
    }
  }
});

// A settings file of other values than the repository's defaults.
function otherSettings() {
  const defaults = JSON.parse(fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8'));
  // A key stronger than the defaults' 1024 bits, as a team would make one today.
  const der = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).publicKey.export({ type: 'spki', format: 'der' });
  const pem = ['-----BEGIN PUBLIC KEY-----', ...der.toString('base64').match(/.{1,64}/g), '-----END PUBLIC KEY-----'];
  const other = { ...defaults, publicKeyPem: pem.join('\n'), playConstant: 'OtherPlayConstant-'.padEnd(70, 'q') };
  const file = path.join(tmp, 'other-builtin.json');
  fs.writeFileSync(file, JSON.stringify(other, null, 2));
  return { file, other };
}

test('a prebuild is sealed from TESSAVO_BUILTIN and its report names the file, never a value; it is byte for byte '
  + 'the prebuilt file with its values room sealed in script', () => {
  const { file, other } = otherSettings();
  const out = path.join(tmp, 'out');
  const r = run(process.execPath, [prebuild, '--out', out], { env: { ...process.env, TESSAVO_BUILTIN: file } });
  assert.equal(r.status, 0, r.stderr);
  const line = r.stdout.split('\n').find((l) => l.startsWith('linux-x64: '));
  assert.match(line, /, \d+ bytes, needs GLIBC_[\d.]+ and GLIBCXX_[\d.]+, sealed from /);
  assert.ok(line.endsWith(`sealed from ${file}`), line);
  for (const [key, value] of Object.entries(other)) {
    if (typeof value === 'string') assert.ok(!r.stdout.includes(value), `the report shows ${key}`);
  }
  const got = run(process.execPath, ['-p', 'require(process.argv[1]).getPK()', path.join(out, 'linux-x64', 'tessavo-addon.node')]);
  assert.equal(got.status, 0, got.stderr);
  assert.equal(got.stdout.trimEnd(), other.publicKeyPem);
  // The same module either way: made from the prebuilt file (sealed from the
  // defaults) with no compiler, or built from source with these values.
  const { settings } = checkSettings(file);
  for (const target of TARGETS) {
    const built = fs.readFileSync(path.join(out, target, moduleOf(target)));
    const made = sealedModule(root, target, settings);
    assert.ok(!made.equals(fs.readFileSync(prebuilt(target))), `${target}: the room was not rewritten`);
    assert.ok(made.equals(built), `${target}: the module made from the prebuilt file differs from the build from source`);
  }
});

// A cross build made by hand, with nothing built for this machine: the
// sealing step runs under node. With the defaults it is the prebuilt file;
// with other values in the build's environment, the prebuilt file with those
// values sealed into it in script. Then the same tree back to the defaults.
test('a cross build by hand needs no tool built for this machine and seals as the prebuild does', () => {
  const dir = path.join(tmp, 'cross');
  const configure = run('cmake', ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release',
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', 'aarch64-linux-gnu.cmake')}`,
    `-DTESSAVO_NODE_API_HEADERS=${path.join(root, 'node_modules', 'node-api-headers')}`]);
  assert.equal(configure.status, 0, configure.stderr);
  const { file } = otherSettings();
  const { settings } = checkSettings(file);
  const made = path.join(dir, 'tessavo-addon.node');
  for (const [what, builtin, expected] of [
    ['the defaults', undefined, () => fs.readFileSync(prebuilt('linux-arm64'))],
    ['other values', file, () => sealedModule(root, 'linux-arm64', settings)],
    ['the defaults again', undefined, () => fs.readFileSync(prebuilt('linux-arm64'))],
  ]) {
    const env = { ...process.env };
    delete env.TESSAVO_BUILTIN;
    if (builtin) env.TESSAVO_BUILTIN = builtin;
    const build = run('cmake', ['--build', dir, '--target', 'tessavo-addon', '-j', '2'], { env });
    assert.equal(build.status, 0, build.stdout + build.stderr);
    assert.equal(machineOf(made), 'linux arm64 shared object');
    assert.ok(fs.readFileSync(made).equals(expected()), `${what}: the file differs from the prebuild's`);
  }
});

// A PATH that holds this machine's own build tools and none of the cross ones.
function pathWithoutCrossTools() {
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  for (const tool of ['cmake', 'make', 'g++', 'objdump', 'sh']) {
    const where = run('sh', ['-c', `command -v ${tool}`]).stdout.trim();
    if (where && !fs.existsSync(path.join(bin, tool))) fs.symlinkSync(where, path.join(bin, tool));
  }
  return bin;
}

test('bad prebuild requests are refused with the reason', () => {
  const env = { ...process.env, PATH: pathWithoutCrossTools() };
  for (const [why, args, status, message] of [
    ['an unknown target', ['linux-riscv64'], 2, /unknown target: linux-riscv64 \(targets: linux-x64, linux-arm64, win32-x64, linux-arm, win32-ia32, wasm32-wasi\)/],
    ['an unknown option', ['--fast'], 2, /unknown option: --fast/],
    ['missing cross compilers', ['linux-arm64', 'win32-x64', 'linux-arm', 'win32-ia32', '--no-install'], 1,
      new RegExp(['missing: aarch64-linux-gnu-g\\+\\+ \\(Debian package g\\+\\+-aarch64-linux-gnu\\), ',
        'x86_64-w64-mingw32-g\\+\\+-posix \\(Debian package g\\+\\+-mingw-w64-x86-64-posix\\)',
        'arm-linux-gnueabihf-g\\+\\+ \\(Debian package g\\+\\+-arm-linux-gnueabihf\\)',
        'i686-w64-mingw32-g\\+\\+-posix \\(Debian package g\\+\\+-mingw-w64-i686-posix\\)',
        '--no-install was given, so nothing was installed'].join('.*'))],
    ['a missing settings file', ['linux-x64'], 1, /settings file not found: .*nowhere\.json \(named by TESSAVO_BUILTIN\)/],
  ]) {
    const r = run(process.execPath, [prebuild, ...args],
      { env: { ...env, TESSAVO_BUILTIN: why.includes('settings') ? path.join(tmp, 'nowhere.json') : '' } });
    assert.equal(r.status, status, `${why}: ${r.stderr}`);
    assert.match(r.stderr, message, why);
  }
});

test('the prebuilds run under their own npm script name, not the one npm runs before every build', () => {
  const { scripts } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.equal(scripts.prebuilds, 'node scripts/prebuild.js');
  // npm runs a script named "prebuild" first whenever `npm run build` runs.
  assert.equal(scripts.prebuild, undefined, 'a "prebuild" script would make every `npm run build` cross-build');
});
