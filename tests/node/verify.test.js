'use strict';
// `tessavo-addon verify`: which value it reports as not matching, its exit status,
// that it never prints a value, and how bad input ends. The module under test
// was built from the settings in support/builtin-settings.js; each case
// changes one value of them, so exactly that value's line must say so.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonPath, runNode } = require('./support/addon');
const { settings } = require('./support/builtin-settings');
const { damagedCopy, shipPrebuilt } = require('./support/module-files');
const { findRoom, SIZE: ROOM_SIZE } = require('../../lib/settings/builtin-room');
const { verify: verifyFile } = require('../../bin/verify');

const bin = path.join(root, 'bin', 'tessavo.js');
const KEYS = ['cipherSeed', 'playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant', 'publicKeyPem',
  'signKeyOffsets'];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-verify-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

let fileNo = 0;
function settingsFile(values) {
  const file = path.join(tmp, `settings-${++fileNo}.json`);
  fs.writeFileSync(file, typeof values === 'string' ? values : JSON.stringify(values, null, 2));
  return file;
}

function verify(args, env = {}) {
  const r = runNode([bin, 'verify', ...args], {
    cwd: root,
    env: { ...process.env, TESSAVO_ADDON_PATH: addonPath, ...env },
    encoding: 'utf8',
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr, error: r.error };
}

const shown = (r) => `status ${r.status} (signal ${r.signal})${r.error ? `, not started: ${r.error.message}` : ''}\n`
  + `stdout: ${r.stdout}\nstderr: ${r.stderr}`;

// Every 12-byte piece of every value given, to be sure none is printed.
function assertNoValue(output, values) {
  for (const value of values) {
    const text = typeof value === 'string' ? value : JSON.stringify(value);
    for (let i = 0; i + 12 <= text.length; i += 4) {
      assert.ok(!output.includes(text.slice(i, i + 12)), `a piece of a value was printed: ${output}`);
    }
  }
}

// The lines for a check of the module under test (or of `file`): the file
// checked, then each value.
const expectLines = (wrong, file = addonPath) => `module file: ${fs.realpathSync(file)}\n`
  + KEYS.map((k) => `${k}: ${wrong.includes(k) ? 'does not match' : 'matches'}\n`).join('');

// The module under test as a file for another processor, which verify cannot
// load and reads the values room of instead. The WebAssembly build serves
// every processor: verify loads it wherever it runs.
const foreign = path.extname(addonPath) === '.wasm' ? null : damagedCopy(addonPath, path.join(tmp, 'foreign.node'), 'foreign');

const PUBLIC = 'the package\'s public default values (config/builtin.json), which anyone with the package can read: '
  + 'they are for trying it, not for shipping; an app ships its own (see "Own built-in values" in the README)';

test('verify reports each value that differs, one line per value, and never prints one', async (t) => {
  const flip = (text) => text.slice(0, -1) + (text.endsWith('A') ? 'B' : 'A');
  const cases = [
    // [what differs, changed values, lines that must say "does not match"]
    ['nothing', {}, []],
    ['the seed', { cipherSeed: flip(settings.cipherSeed) }, ['cipherSeed']],
    ['the play constant', { playConstant: flip(settings.playConstant) }, ['playConstant']],
    ['the case of one letter of the play constant',
      { playConstant: settings.playConstant.replace(/[a-z]/, (c) => c.toUpperCase()) }, ['playConstant']],
    ['the score constant', { scoreConstant: settings.scoreConstant + 'x' }, ['scoreConstant']],
    ['the chat-room constant', { chatroomConstant: flip(settings.chatroomConstant) }, ['chatroomConstant']],
    ['the xd constant', { xdConstant: flip(settings.xdConstant) }, ['xdConstant']],
    // Another key, which the sealing takes (a changed byte of this one would not be a key).
    ['the public key', { publicKeyPem: crypto.generateKeyPairSync('rsa', { modulusLength: 1024 })
      .publicKey.export({ type: 'spki', format: 'pem' }).trimEnd() }, ['publicKeyPem']],
    ['the offsets', { signKeyOffsets: [settings.signKeyOffsets[0], settings.signKeyOffsets[1] + 1] }, ['signKeyOffsets']],
    ['the offsets swapped into order', { signKeyOffsets: [0, settings.signKeyOffsets[1]] }, ['signKeyOffsets']],
    ['two constants', { playConstant: settings.scoreConstant, scoreConstant: settings.playConstant },
      ['playConstant', 'scoreConstant']],
    // Read from the room, the seed is seen as it is.
    ['every constant', { playConstant: flip(settings.playConstant), scoreConstant: flip(settings.scoreConstant),
      chatroomConstant: flip(settings.chatroomConstant), xdConstant: flip(settings.xdConstant) },
    ['cipherSeed', 'playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant'],
    ['playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant']],
  ];
  for (const [name, change, wrong, roomWrong = wrong] of cases) {
    await t.test(name, () => {
      const values = { ...settings, ...change };
      const file = settingsFile(values);
      const r = verify(['--builtin', file]);
      assert.equal(r.status, wrong.length ? 1 : 0, shown(r));
      assert.equal(r.stdout, expectLines(wrong), shown(r));
      // The module under test carries the package's defaults: told on standard error, whichever file it is checked against.
      assert.equal(r.stderr, wrong.length
        ? `tessavo-addon verify: warning: the module does not carry the values of ${file}: it carries ${PUBLIC}\n`
        : `tessavo-addon verify: warning: the module carries ${PUBLIC}\n`, shown(r));
      assertNoValue(r.stdout + r.stderr, [...Object.values(settings), ...Object.values(change)]);
      // The same module as a file for another processor, which verify reads
      // by its values room and does not load (so here, in this process).
      if (!foreign) return;
      const read = verifyFile(file, foreign);
      assert.equal(`${read.lines.join('\n')}\n`, expectLines(roomWrong, foreign), `read from its room: ${read.lines}`);
      assert.equal(read.ok, roomWrong.length === 0);
    });
  }
});

test('verify --module checks the named file; a relative --builtin counts from the current folder', () => {
  const file = settingsFile(settings);
  const r = runNode([bin, 'verify', '--builtin', path.basename(file), '--module', addonPath], {
    cwd: tmp,
    env: { ...process.env, TESSAVO_ADDON_PATH: path.join(tmp, 'no-such.node') },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, shown(r));
  assert.equal(r.stdout, expectLines([]));
});

// A copy of `source` whose values room `change` altered in place, or, with
// no change, with a second room after the file's end.
function changedRoom(source, name, change) {
  const bytes = fs.readFileSync(source);
  const at = findRoom(bytes);
  const dest = path.join(tmp, name);
  if (change) change(bytes.subarray(at, at + ROOM_SIZE));
  fs.writeFileSync(dest, change ? bytes : Buffer.concat([bytes, bytes.subarray(at, at + ROOM_SIZE)]));
  return dest;
}

test('verify ends bad input with one line and status 2, without printing a value', async (t) => {
  const { xdConstant, ...noXd } = settings;
  void xdConstant;
  const notModule = path.join(tmp, 'not-a-module.js');
  fs.writeFileSync(notModule, 'module.exports = { getPK() {} };\n');
  const cases = [
    [[], /verify needs --builtin FILE/],
    [['--builtin'], /--builtin/],
    [['--builtin', path.join(tmp, 'missing.json')], /cannot read the settings file .*missing\.json/],
    [['--builtin', settingsFile(JSON.stringify(settings).slice(0, -20))], /not valid JSON/],
    [['--builtin', settingsFile('[1, 2]')], /must be one JSON object/],
    [['--builtin', settingsFile(noXd)], /xdConstant: missing key/],
    [['--builtin', settingsFile({ ...settings, extra: 'x' })], /extra: unknown key/],
    [['--builtin', settingsFile({ ...settings, playConstant: 5 })], /playConstant: must be a string, got a number/],
    [['--builtin', settingsFile({ ...settings, xdConstant: settings.xdConstant.slice(1) })], /xdConstant: must be exactly 32 bytes, got 31/],
    [['--builtin', settingsFile({ ...settings, signKeyOffsets: [5, 1] })], /signKeyOffsets: the second offset must be larger than the first/],
    // The sealing's own checks, which a weaker set of verify's own let through.
    [['--builtin', settingsFile({ ...settings, cipherSeed: settings.cipherSeed.toLowerCase() })],
      /builtin settings: .*: cipherSeed: hex digits must be capitals/],
    [['--builtin', settingsFile({ ...settings, publicKeyPem: `${settings.publicKeyPem}\n` })],
      /publicKeyPem: must not end in a line feed/],
    [['--builtin', settingsFile({ ...settings, playConstant: 'p'.repeat(80) })], /playConstant: must be 64 to 79 bytes, got 80/],
    [['--builtin', settingsFile({ ...settings, xdConstant: 'x', signKeyOffsets: [1] })],
      /xdConstant: must be exactly 32 bytes, got 1; builtin settings: .*: signKeyOffsets: must hold exactly two offsets, got 1$/],
    [['--builtin', settingsFile(settings), '--module', path.join(tmp, 'missing.node')], /could not load the module .*missing\.node/],
    [['--builtin', settingsFile(settings), '--module', notModule], /will not load the module .*not-a-module\.js: not a module file: neither an ELF, a PE, a Mach-O file nor a WebAssembly module/],
    // Refused before loading: a cut-short file could end the process with a bus error.
    [['--builtin', settingsFile(settings), '--module', damagedCopy(addonPath, path.join(tmp, 'short.node'), 'short')],
      /will not load the module .*short\.node: the file is cut short: its .* ends at byte \d+, but the file has only 4096 bytes/],
    // A file for another processor is read, not loaded: whole, and with a room that holds together.
    ...(foreign ? [
      [['--builtin', settingsFile(settings), '--module', damagedCopy(foreign, path.join(tmp, 'foreign-short.node'), 'short')],
        /will not load the module .*foreign-short\.node: the file is cut short/],
      [['--builtin', settingsFile(settings), '--module', changedRoom(foreign, 'foreign-damaged.node', (room) => { room[600] ^= 1; })],
        /cannot check the module .*foreign-damaged\.node, which does not load here: the values room does not match its checksum/],
      [['--builtin', settingsFile(settings), '--module', changedRoom(foreign, 'foreign-two.node', null)],
        /cannot check the module .*foreign-two\.node, which does not load here: the module file holds more than one values room/],
    ] : []),
    [['--builtin', settingsFile(settings), '--target', 'win32-x64'],
      /--target win32-x64 names a module of an app with its own values, and the app of .* declares none/],
    [['--builtin', settingsFile(settings), '--target', 'win32-x64', '--module', notModule], /--module and --target name the module two ways/],
    [['--builtin', settingsFile(settings), '--seed', 'x'], /verify does not take --seed/],
    [['--builtin', settingsFile(settings), 'extra'], /verify takes 0 arguments, got 1/],
  ];
  for (const [args, message] of cases) {
    await t.test(args.map((a) => path.basename(a)).join(' ') || '(no options)', () => {
      const r = verify(args);
      assert.equal(r.status, 2, shown(r));
      assert.equal(r.stdout, '', shown(r));
      const m = /^tessavo-addon: (.*)\n$/.exec(r.stderr);
      assert.ok(m, `one line "tessavo-addon: ..." expected: ${shown(r)}`);
      assert.match(m[1], message, shown(r));
      assertNoValue(r.stderr, Object.values(settings));
    });
  }
  await t.test('the default module cannot be loaded', () => {
    const r = verify(['--builtin', settingsFile(settings)], { TESSAVO_ADDON_PATH: path.join(tmp, 'none.node') });
    assert.equal(r.status, 2, shown(r));
    assert.match(r.stderr, /^tessavo-addon: .*could not load the native module .*none\.node.*\n$/);
  });
});

// verify --module of the package's own prebuilt file, damaged at full length
// after it shipped: refused by the shipped SHA-256 before it is loaded. The
// control: verify without that check hands the file to the system loader.
test('verify --module checks a prebuilt file against the digests the package ships', async (t) => {
  const target = `${process.platform}-${process.arch}`;
  const copy = (name) => {
    const pkg = path.join(tmp, name);
    for (const f of ['bin', 'lib', 'config']) fs.cpSync(path.join(root, f), path.join(pkg, f), { recursive: true });
    for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
    const file = shipPrebuilt(pkg, target, fs.readFileSync(addonPath));
    damagedCopy(addonPath, file, 'zero-tail');
    return { pkg, file };
  };
  const run = ({ pkg, file }) => runNode([path.join(pkg, 'bin', 'tessavo.js'), 'verify', '--builtin', settingsFile(settings),
    '--module', file], { cwd: tmp, encoding: 'utf8', env: { ...process.env, TESSAVO_ADDON_PATH: addonPath } });
  await t.test('refused', () => {
    const where = copy('shipped');
    const r = run(where);
    assert.equal(r.status, 2, shown(r));
    assert.equal(r.stderr, `tessavo-addon: verify: will not load the module ${where.file}: not the file its digest was `
      + 'taken of: its SHA-256 differs (changed or damaged after it was written); the package ships its digest\n',
    shown(r));
  });
  await t.test('control: without the check of the shipped digests it is loaded', () => {
    const where = copy('shipped-control');
    const file = path.join(where.pkg, 'lib', 'trust', 'trust.js');
    const text = fs.readFileSync(file, 'utf8');
    const check = "if (record) return { ...record, from: 'shipped', target };";
    assert.ok(text.includes(check), 'the control did not find the check');
    fs.writeFileSync(file, text.replace(check, 'return null;'));
    const r = run(where);
    assert.doesNotMatch(r.stderr, /its SHA-256 differs/, shown(r));
  });
});
