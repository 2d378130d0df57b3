'use strict';
// The sealing step of the build (tools/seal.js, over lib/settings/builtin-settings.js):
// which settings files it refuses and what header and room it writes.
//
// Each settings file is written to a temporary folder and sealed by the step
// as a build runs it, in a child process; the lines it prints and the room of
// its header are held to the sealing called in this process. The table of
// known rooms (tests/fixtures/known-rooms.json, the lines and room digests the
// build's sealing gave before it moved into script) holds the sealer to the
// bytes it must make.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sealFile } = require('../../lib/settings/builtin-settings');
const { readRoom, findRoom, SIZE: ROOM_SIZE } = require('../../lib/settings/builtin-room');

const root = path.resolve(__dirname, '..', '..');
const sealStep = path.join(root, 'tools', 'seal.js');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-seal-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function pemOf(der) {
  const b64 = der.toString('base64');
  const lines = b64.match(/.{1,64}/g);
  return ['-----BEGIN PUBLIC KEY-----', ...lines, '-----END PUBLIC KEY-----'].join('\n');
}

const spki = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 })
  .publicKey.export({ type: 'spki', format: 'der' });
const goodPem = pemOf(spki);

const good = {
  cipherSeed: '0A1B2C3D-4E5F-6789-ABCD-EF012345',
  playConstant: 'PlayConstantFixture' + 'Ab1'.repeat(17),      // 70 bytes
  scoreConstant: 'ScoreConstantFixture' + 'Cd2'.repeat(16),    // 68 bytes
  chatroomConstant: 'ChatroomFixture' + 'Ef3'.repeat(20),      // 75 bytes
  xdConstant: 'XdConstantFixture0123456789ABCDE',              // 32 bytes
  publicKeyPem: goodPem,
  signKeyOffsets: [1, 5],
};

let fileNo = 0;
function writeSettings(text) {
  const file = path.join(tmp, `settings-${++fileNo}.json`);
  fs.writeFileSync(file, text);
  return file;
}

// The room's bytes in a header the step wrote.
function roomOf(out) {
  const m = /#define TESSAVO_BUILTIN_ROOM \\\n([^]*?)\}\n/.exec(fs.readFileSync(out, 'latin1'));
  assert.ok(m, `no room in ${out}`);
  const room = Buffer.from(m[1].match(/0x[0-9A-F]{2}/g).map((b) => parseInt(b, 16)));
  assert.equal(room.length, ROOM_SIZE);
  return room;
}

// Runs the build's sealing step (tools/seal.js --build, its compile-time room
// taken from the settings file) with `file` as the build's settings file and
// `generated` as its folder of generated files, and the sealing in this
// process on the same file: the same lines, the same outcome and, when it
// seals, the same room, in the header and in the room file.
function sealBoth(file, generated, env = {}) {
  const full = { ...process.env, ...env };
  if (!('TESSAVO_BUILTIN' in env)) delete full.TESSAVO_BUILTIN;
  const r = spawnSync(process.execPath, [sealStep, '--build', tmp, file, generated, '--folded'],
    { encoding: 'utf8', timeout: 20000, env: full });
  const out = path.join(generated, 'builtin_values.h');
  const sealed = r.stdout.match(/^tessavo_seal: sealed the built-in values from (.*) \(module (?:updated|unchanged)\)\n$/);
  const js = sealFile(sealed ? sealed[1] : file);
  assert.equal(js.lines.map((l) => `${l}\n`).join(''), r.stderr, 'the step says what the sealer says');
  assert.equal(js.room !== null, r.status === 0, `the step seals where the sealer does: ${r.stderr}`);
  if (r.status === 0) {
    assert.ok(sealed, `the step names the file it sealed: ${r.stdout}`);
    assert.ok(js.room.equals(roomOf(out)), 'the header holds the room the sealer makes');
    assert.ok(js.room.equals(fs.readFileSync(path.join(generated, 'builtin_room.bin'))), 'the room file too');
  } else {
    assert.equal(r.stdout, '', 'a refused file is not named as sealed');
  }
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr, out, file };
}

function runSeal(settingsText, generated = path.join(tmp, `gen-${fileNo + 1}`)) {
  return sealBoth(writeSettings(settingsText), generated);
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The start of every line the step prints about a settings file: the file's
// path, so that a build log says which file to mend.
const said = (file) => `builtin settings: ${escapeRegExp(file)}: `;

function withValue(key, value) {
  return JSON.stringify({ ...good, [key]: value });
}

// The values of the room in a header: the seed, the sealed texts, the key, the offsets.
const valuesOf = (out) => readRoom(roomOf(out));
const SEALED = { playConstant: 'play', scoreConstant: 'score', chatroomConstant: 'chatroom', xdConstant: 'xd' };

test('a well-formed settings file gives the header of sealed values', () => {
  const r = runSeal(JSON.stringify(good, null, 2));
  assert.equal(r.status, 0, r.stderr);
  const h = valuesOf(r.out);
  assert.equal(h.cipherSeed, good.cipherSeed);
  assert.equal(h.publicKeyPem, good.publicKeyPem);
  const lengths = { play: 108, score: 108, chatroom: 108, xd: 64 };
  const sealed = new Set();
  for (const [name, len] of Object.entries(lengths)) {
    const v = h.sealed[name];
    assert.ok(v, `${name} missing`);
    assert.match(v, /^[A-Za-z0-9+/]+=*$/, name);
    assert.equal(v.length, len, name);
    if (len === 108) assert.ok(v.endsWith('=') && !v.endsWith('=='), name);
    sealed.add(v);
  }
  assert.equal(sealed.size, 4, 'the four sealed texts differ');
  const text = fs.readFileSync(r.out, 'latin1') + roomOf(r.out).toString('latin1');
  for (const k of ['playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant']) {
    assert.ok(!text.includes(good[k]), `plain ${k} leaked into the header`);
  }
  assert.deepEqual(h.signKeyOffsets, [1, 5]);
});

// A program that includes the header as the module does, holds the room to
// the module's own compile-time checks, and prints the room's bytes.
function compileRoomPrinter(out, name) {
  const src = path.join(tmp, `${name}.cpp`);
  const exe = path.join(tmp, name);
  fs.writeFileSync(src, `#include <cstdint>
#include <cstdio>
#include "builtin_room.h"
#include "${path.basename(out)}"
constexpr std::uint8_t room[] = TESSAVO_BUILTIN_ROOM;
static_assert(sizeof room == tessavo::room::kSize && tessavo::room::fault(room) == nullptr, "the room");
int main() { std::fwrite(room, 1, sizeof room, stdout); }
`);
  const c = spawnSync('c++', ['-std=c++17', '-Wall', '-Werror', '-I', path.dirname(out), '-I', path.join(root, 'addon', 'room'),
    src, '-o', exe], { encoding: 'utf8', timeout: 60000 });
  assert.equal(c.status, 0, c.stderr);
  return spawnSync(exe, []).stdout;
}

test('the header compiles and holds the seed, the key and the offsets byte for byte', (t) => {
  const cxx = spawnSync('c++', ['--version'], { encoding: 'utf8' });
  if (cxx.status !== 0) return t.skip('no C++ compiler');
  const r = runSeal(JSON.stringify({ ...good, signKeyOffsets: [0, 12] }));
  assert.equal(r.status, 0, r.stderr);
  const v = readRoom(compileRoomPrinter(r.out, 'print'));
  assert.deepEqual([v.cipherSeed, v.publicKeyPem, v.signKeyOffsets], [good.cipherSeed, goodPem, [0, 12]]);
});

test('the sealed texts unseal to the plain values with the add-on cipher', (t) => {
  let addon;
  for (const p of ['build/Release/tessavo-addon.node', 'build/Debug/tessavo-addon.node']) {
    try {
      addon = require(path.join(root, p));
      break;
    } catch {
      // not built there
    }
  }
  if (!addon || typeof addon.testRC6Decrypt !== 'function') return t.skip('the add-on is not built');
  const r = runSeal(JSON.stringify(good));
  assert.equal(r.status, 0, r.stderr);
  const h = valuesOf(r.out);
  for (const [k, name] of Object.entries(SEALED)) {
    assert.equal(addon.testRC6Decrypt(h.sealed[name], good.cipherSeed), good[k], k);
  }
});

test('lengths count UTF-8 bytes, with \\u escapes and surrogate pairs decoded', () => {
  // Written by hand so that the escapes reach the tool as escapes.
  const settings = (play) => JSON.stringify(good).replace(/"playConstant":"[^"]*"/, `"playConstant":"${play}"`);
  const cases = [
    // [playConstant as JSON source, accepted, bytes]
    ['A'.repeat(75) + '\\ud83d\\ude00', true, 79],
    ['A'.repeat(76) + '\\ud83d\\ude00', false, 80],
    ['A'.repeat(76) + '\\u00e9\\u00E9', false, 80],
    ['A'.repeat(60) + '\\u20ac\\u0041', true, 64],
    ['A'.repeat(60) + '\\u20ac', false, 63],
    ['A'.repeat(62) + '\u00e9', true, 64], // raw UTF-8 in the file
  ];
  for (const [play, ok, bytes] of cases) {
    const r = runSeal(settings(play));
    if (ok) {
      assert.equal(r.status, 0, `${bytes} bytes: ${r.stderr}`);
    } else {
      assert.equal(r.status, 1, `${bytes} bytes`);
      assert.match(r.stderr, new RegExp(`playConstant: must be 64 to 79 bytes, got ${bytes}\\b`));
    }
  }
});

test('settings with a wrong value are refused, naming the key', () => {
  const rewrap = (pem, width) => {
    const body = pem.split('\n').slice(1, -1).join('');
    return ['-----BEGIN PUBLIC KEY-----', ...body.match(new RegExp(`.{1,${width}}`, 'g')), '-----END PUBLIC KEY-----'].join('\n');
  };
  const notRsa = Buffer.from(spki);
  notRsa[12] ^= 0x01; // the algorithm identifier no longer names RSA
  const shortModulus = Buffer.from(spki);
  shortModulus[29] = 0x00; // a modulus of fewer than 1024 bits
  const { playConstant, ...noPlay } = good;
  void playConstant;

  const cases = [
    ['missing key', JSON.stringify(noPlay), 'playConstant', /missing key/],
    ['unknown key', JSON.stringify({ ...good, extraConstant: 'x' }), 'extraConstant', /unknown key/],
    ['seed too short', withValue('cipherSeed', '0A1B2C3D-4E5F-6789-ABCD-EF01234'), 'cipherSeed', /got 31/],
    ['seed groups misplaced', withValue('cipherSeed', '0A1B2C3D4-E5F-6789-ABCD-EF012345'), 'cipherSeed', /8-4-4-4-8/],
    ['seed of lowercase hex', withValue('cipherSeed', '0a1b2c3d-4e5f-6789-abcd-ef012345'), 'cipherSeed', /capitals/],
    ['seed with a non-hex letter', withValue('cipherSeed', '0A1B2C3D-4E5F-6789-ABCG-EF012345'), 'cipherSeed', /8-4-4-4-8/],
    ['seed not a string', withValue('cipherSeed', 12345), 'cipherSeed', /must be a string/],
    ['constant too short', withValue('scoreConstant', 'S'.repeat(63)), 'scoreConstant', /64 to 79 bytes, got 63/],
    ['constant too long', withValue('chatroomConstant', 'C'.repeat(80)), 'chatroomConstant', /64 to 79 bytes, got 80/],
    ['xd of 31 bytes', withValue('xdConstant', 'X'.repeat(31)), 'xdConstant', /exactly 32 bytes, got 31/],
    ['xd of 33 bytes', withValue('xdConstant', 'X'.repeat(33)), 'xdConstant', /exactly 32 bytes, got 33/],
    ['xd of 32 characters, 33 bytes', withValue('xdConstant', 'X'.repeat(31) + '\u00e9'), 'xdConstant', /got 33/],
    ['PEM with a closing line feed', withValue('publicKeyPem', goodPem + '\n'), 'publicKeyPem', /line feed/],
    ['PEM with CRLF lines', withValue('publicKeyPem', goodPem.replace(/\n/g, '\r\n')), 'publicKeyPem', /carriage return/],
    ['PEM of an RSA key marker', withValue('publicKeyPem', goodPem.replace(/PUBLIC KEY/g, 'RSA PUBLIC KEY')), 'publicKeyPem', /first line/],
    ['PEM wrapped at 76', withValue('publicKeyPem', rewrap(goodPem, 76)), 'publicKeyPem', /lines/],
    ['PEM of a non-RSA key', withValue('publicKeyPem', pemOf(notRsa)), 'publicKeyPem', /not an RSA key/],
    ['PEM of a short modulus', withValue('publicKeyPem', pemOf(shortModulus)), 'publicKeyPem', /modulus/],
    ['offsets decreasing', withValue('signKeyOffsets', [5, 1]), 'signKeyOffsets', /larger/],
    ['offsets equal', withValue('signKeyOffsets', [3, 3]), 'signKeyOffsets', /larger/],
    ['offset negative', withValue('signKeyOffsets', [-1, 4]), 'signKeyOffsets', /offset 1 must be 0 to 15$/m],
    ['offset too large', withValue('signKeyOffsets', [1, 16]), 'signKeyOffsets', /offset 2 must be 0 to 15$/m],
    ['one offset', withValue('signKeyOffsets', [1]), 'signKeyOffsets', /exactly two/],
    ['three offsets', withValue('signKeyOffsets', [1, 2, 3]), 'signKeyOffsets', /exactly two/],
    ['offset as text', withValue('signKeyOffsets', ['1', 5]), 'signKeyOffsets', /whole number/],
    ['offsets not an array', withValue('signKeyOffsets', 15), 'signKeyOffsets', /array/],
  ];
  for (const [name, text, key, what] of cases) {
    const r = runSeal(text);
    assert.equal(r.signal, null, `${name}: killed by ${r.signal}`);
    assert.equal(r.status, 1, `${name}: exit status`);
    assert.match(r.stderr, new RegExp(`^${said(r.file)}${key}: `, 'm'), `${name}: ${r.stderr}`);
    assert.match(r.stderr, what, `${name}: ${r.stderr}`);
    assert.ok(!fs.existsSync(r.out), `${name}: a header was written`);
  }
});

// Public keys as `openssl rsa -pubout` writes them, less the final line feed
// (tests/fixtures/public-keys).
const fixtureKey = (name) =>
  fs.readFileSync(path.join(root, 'tests', 'fixtures', 'public-keys', name), 'utf8').replace(/\n$/, '');
const derOf = (pem) => Buffer.from(pem.split('\n').slice(1, -1).join(''), 'base64');

test('RSA public keys of 1024, 2048, 3072 and 4096 bits are sealed and compiled exactly as given', (t) => {
  const cxx = spawnSync('c++', ['--version'], { encoding: 'utf8' });
  // [bits, characters, line feeds]: the layout openssl writes for each size.
  const cases = [[1024, 271, 5], [2048, 450, 8], [3072, 624, 10], [4096, 799, 13]];
  for (const [bits, length, lineFeeds] of cases) {
    const pem = fixtureKey(`rsa-${bits}.pem`);
    assert.equal(pem.length, length, `${bits}: the fixture`);
    assert.equal(pem.split('\n').length - 1, lineFeeds, `${bits}: the fixture`);
    const r = runSeal(withValue('publicKeyPem', pem));
    assert.equal(r.status, 0, `${bits}: ${r.stderr}`);
    assert.equal(r.stderr, '', `${bits}`);
    assert.equal(valuesOf(r.out).publicKeyPem, pem, `${bits}`);
    if (cxx.status !== 0) {
      t.diagnostic('no C++ compiler: the headers are not compiled');
      continue;
    }
    // The module's own checks of the room hold, and the key comes out of the
    // compiled room byte for byte.
    assert.equal(readRoom(compileRoomPrinter(r.out, `pk-${bits}`)).publicKeyPem, pem, `${bits}`);
  }
});

test('a public key of another size, another kind or broken is refused, saying why and naming the file', () => {
  const k2048 = fixtureKey('rsa-2048.pem');
  const k4096 = fixtureKey('rsa-4096.pem');
  const der2048 = derOf(k2048);
  const lines = k2048.split('\n');
  // The modulus's first byte, after the 33 bytes that are the same in every
  // 2048-bit key: it ends in INTEGER, 257 bytes, and a zero byte.
  const top = 33;
  assert.deepEqual([...der2048.subarray(top - 5, top)], [0x02, 0x82, 0x01, 0x01, 0x00]);
  const withLine = (i, text) => lines.map((l, j) => (j === i ? text : l)).join('\n');
  const edit = (der, at, f) => {
    const d = Buffer.from(der);
    d[at] = f(d[at]);
    return d;
  };
  const rewrap = (pem, width) => {
    const body = pem.split('\n').slice(1, -1).join('');
    return ['-----BEGIN PUBLIC KEY-----', ...body.match(new RegExp(`.{1,${width}}`, 'g')), '-----END PUBLIC KEY-----'].join('\n');
  };
  const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 });
  const privatePkcs8 = rsa.privateKey.export({ type: 'pkcs8', format: 'pem' }).trimEnd();
  const privatePkcs1 = rsa.privateKey.export({ type: 'pkcs1', format: 'pem' }).trimEnd();
  const publicPkcs1 = rsa.publicKey.export({ type: 'pkcs1', format: 'pem' }).trimEnd();
  const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).publicKey.export({ type: 'spki', format: 'pem' }).trimEnd();

  const cases = [
    ['512 bits', fixtureKey('rsa-512.pem'), /the modulus is 512 bits; it must be 1024, 2048, 3072 or 4096 bits/],
    ['1536 bits', fixtureKey('rsa-1536.pem'), /the modulus is 1536 bits/],
    ['2048 bits with the top bit cleared', pemOf(edit(der2048, top, (b) => b & 0x7f)), /modulus is not a positive number/],
    ['an even modulus', pemOf(edit(der2048, der2048.length - 6, (b) => b ^ 1)), /modulus is even/],
    ['exponent 3', fixtureKey('rsa-2048-exponent-3.pem'), /public exponent must be an odd number from 65537/],
    ['an even exponent', pemOf(edit(der2048, der2048.length - 1, (b) => b ^ 1)), /public exponent/],
    ['a private key (PKCS #8)', privatePkcs8, /first line .*private key .*openssl rsa -in key\.pem -pubout/],
    ['a private key (PKCS #1)', privatePkcs1, /private key \(RSA PRIVATE KEY\)/],
    ['a certificate', fixtureKey('certificate.pem'), /certificate; give its public key: openssl x509/],
    ['an RSA key in PKCS #1 form', publicPkcs1, /PKCS #1 form/],
    ['an EC key', ec, /is not an RSA key: the algorithm is not rsaEncryption/],
    ['a character outside base64', withLine(2, lines[2].slice(0, 10) + '*' + lines[2].slice(11)), /line 3 holds a character outside base64/],
    ['padding inside the text', withLine(3, lines[3].slice(0, 63) + '='), /line 4 holds a character outside base64/],
    ['a space at the start of a line', withLine(1, ' ' + lines[1].slice(1)), /line 2 holds a character outside base64/],
    ['base64 cut short', withLine(lines.length - 2, lines[lines.length - 2].slice(0, -1)), /base64 is broken/],
    // 'B' before "==" leaves a bit set past the last byte.
    ['base64 with bits past its end', k4096.replace(/.==\n/, 'B==\n'), /base64 is broken/],
    ['DER cut short', pemOf(der2048.subarray(0, der2048.length - 9)), /DER is cut short or malformed/],
    ['DER with a byte more', pemOf(Buffer.concat([der2048, Buffer.from([0])])), /bytes follow the end of its DER/],
    ['DER with a long length form', pemOf(Buffer.concat([Buffer.from([0x30, 0x83, 0x00]), der2048.subarray(2)])), /cut short or malformed/],
    ['lines of 76', rewrap(k2048, 76), /line 2 is 76 characters: base64 lines must be 64 characters, all but the last/],
    ['one line of base64', rewrap(k4096, 1000), /line 2 is 736 characters/],
    ['lines of 48', rewrap(k2048, 48), /line 2 is 48 characters/],
    ['a blank line', withLine(2, '\n' + lines[2]), /line 3 is empty/],
    ['CRLF line ends', k2048.replace(/\n/g, '\r\n'), /carriage return/],
    ['CR line ends', k2048.replace(/\n/g, '\r'), /carriage return/],
    ['a line feed after the last line', k4096 + '\n', /must not end in a line feed/],
    ['text before the marker', 'RSA Public-Key: (2048 bit)\n' + k2048, /first line must be "-----BEGIN PUBLIC KEY-----"$/m],
    ['no closing marker', lines.slice(0, -1).join('\n'), /last line must be "-----END PUBLIC KEY-----"/],
    ['the markers alone', '-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----', /must be a marker line, lines of base64 and a marker line/],
    ['no text', '', /first line/],
  ];
  for (const [name, pem, why] of cases) {
    const r = runSeal(withValue('publicKeyPem', pem));
    assert.equal(r.signal, null, `${name}: killed by ${r.signal}`);
    assert.equal(r.status, 1, `${name}: exit status`);
    assert.match(r.stderr, new RegExp(`^${said(r.file)}publicKeyPem: `, 'm'), `${name}: ${r.stderr}`);
    assert.match(r.stderr, why, `${name}: ${r.stderr}`);
    assert.ok(!fs.existsSync(r.out), `${name}: a header was written`);
    // No piece of the text is printed: a private key put there by mistake
    // must not land in a build log.
    const body = pem.split(/\r?\n|\r/).filter((l) => !l.startsWith('-----')).join('');
    for (let i = 0; i + 16 <= body.length; i += 16) {
      assert.ok(!r.stderr.includes(body.slice(i, i + 16)), `${name}: a piece of the key was printed`);
    }
  }
  // Every case above differs from an accepted key in the one fault it names.
  for (const pem of [k2048, k4096]) assert.equal(runSeal(withValue('publicKeyPem', pem)).status, 0);
});

test('values the module carries but that look like slips are sealed with a warning', (t) => {
  // Each line is "builtin settings: FILE: " and then what the patterns match.
  const cases = [
    ['a line feed in a constant', { playConstant: 'P'.repeat(40) + '\n' + 'P'.repeat(30) },
      [/^warning: playConstant: holds a control character at byte 40$/m]],
    ['a NUL and a DEL', { xdConstant: 'X'.repeat(10) + '\u0000' + 'X'.repeat(20) + '\u007f' },
      [/^warning: xdConstant: holds a control character at byte 10$/m]],
    ['score equal to play', { scoreConstant: good.playConstant },
      [/^warning: scoreConstant: is the same as playConstant$/m]],
    ['all three alike', { scoreConstant: good.playConstant, chatroomConstant: good.playConstant },
      [/warning: scoreConstant: is the same as playConstant/, /warning: chatroomConstant: is the same as playConstant/,
        /warning: chatroomConstant: is the same as scoreConstant/]],
  ];
  let addon;
  try {
    addon = require(path.join(root, 'build', 'Release', 'tessavo-addon.node'));
  } catch {
    t.diagnostic('the add-on is not built: the sealed texts are not unsealed');
  }
  for (const [name, change, warnings] of cases) {
    const values = { ...good, ...change };
    const r = runSeal(JSON.stringify(values));
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    const lines = r.stderr.split('\n').filter(Boolean);
    for (const l of lines) assert.match(l, new RegExp(`^${said(r.file)}`), name);
    const told = lines.map((l) => l.slice(`builtin settings: ${r.file}: `.length)).join('\n');
    for (const w of warnings) assert.match(told, w, name);
    assert.equal(lines.length, warnings.length, `${name}: ${r.stderr}`);
    for (const value of Object.values(change)) {
      assert.ok(!r.stderr.includes(value.slice(0, 12)), `${name}: a value was printed`);
    }
    if (!addon) continue;
    const h = valuesOf(r.out);
    for (const k of Object.keys(change)) {
      assert.equal(addon.testRC6Decrypt(h.sealed[SEALED[k]], good.cipherSeed), values[k], `${name}: ${k}`);
    }
  }
});

test('every wrong value is reported, not just the first', () => {
  const r = runSeal(JSON.stringify({ ...good, cipherSeed: 'x', xdConstant: 'y', signKeyOffsets: [2, 1] }));
  assert.equal(r.status, 1);
  for (const key of ['cipherSeed', 'xdConstant', 'signKeyOffsets']) {
    assert.match(r.stderr, new RegExp(`^${said(r.file)}${key}: `, 'm'));
  }
});

test('malformed JSON is refused with its position', () => {
  const base = JSON.stringify(good);
  const cases = [
    ['empty file', '', /empty/],
    ['top-level array', '[1, 2]', /one JSON object/],
    ['trailing comma', base.replace(/\}$/, ',}'), /trailing comma/],
    ['text after the object', base + ' {}', /after the closing/],
    ['truncated', base.slice(0, base.length / 2), /end of file/],
    ['duplicate key', base.replace(/\}$/, `,"cipherSeed":"${good.cipherSeed}"}`), /duplicate key "cipherSeed"/],
    ['single quotes', base.replace('"cipherSeed"', "'cipherSeed'"), /double quotes/],
    ['a comment', '// values\n' + base, /expected a value|one JSON object/],
    ['unknown escape', base.replace('PlayConstantFixture', 'Play\\xConstantFixture'), /unknown escape/],
    ['short \\u escape', base.replace('PlayConstantFixture', 'Play\\u12Constant'), /four hex digits/],
    ['lone low surrogate', base.replace('PlayConstantFixture', 'Play\\udc00Fixture'), /low surrogate/],
    ['high surrogate alone', base.replace('PlayConstantFixture', 'Play\\ud83dFixture'), /high surrogate/],
    ['high surrogate before a letter', base.replace('PlayConstantFixture', 'Play\\ud83d\\u0041Fixture'), /high surrogate/],
    ['raw tab in a string', base.replace('PlayConstantFixture', 'Play\tFixture'), /control character/],
    ['a closing quote missing', JSON.stringify(good, null, 2).replace(/("cipherSeed": "[^"]*)"/, '$1'),
      /line 2, column \d+: a line break inside a string: its closing double quote is missing/],
    ['an opening quote missing', base.replace('"cipherSeed"', 'cipherSeed"'),
      /found a letter or digit: its opening double quote is missing/],
    ['fraction', base.replace('[1,5]', '[1.5,5]'), /whole numbers/],
    ['exponent', base.replace('[1,5]', '[1e0,5]'), /whole numbers/],
    ['leading zero', base.replace('[1,5]', '[01,5]'), /leading zeros/],
    ['huge number', base.replace('[1,5]', '[99999999999999999999,5]'), /out of range/],
    ['bare word', base.replace('[1,5]', '[one,5]'), /expected a value/],
    ['deep nesting', base.replace('[1,5]', '['.repeat(100000) + ']'.repeat(100000)), /nested too deeply/],
  ];
  for (const [name, text, what] of cases) {
    const r = runSeal(text);
    assert.equal(r.signal, null, `${name}: killed by ${r.signal}`);
    assert.equal(r.status, 1, `${name}: exit status`);
    assert.match(r.stderr, new RegExp(`^${said(r.file)}line \\d+, column \\d+: `, 'm'), `${name}: ${r.stderr}`);
    assert.match(r.stderr, what, `${name}: ${r.stderr}`);
  }

  // Raw bytes that are not UTF-8: a stray continuation byte, an overlong
  // form, a UTF-8 encoded surrogate.
  for (const bad of [[0x80], [0xc0, 0xaf], [0xed, 0xa0, 0x80]]) {
    const [head, tail] = base.split('PlayConstantFixture');
    const file = writeSettings(Buffer.concat([Buffer.from(head), Buffer.from(bad), Buffer.from(tail)]));
    const r = sealBoth(file, path.join(tmp, 'never'));
    assert.equal(r.status, 1, `bytes ${bad}`);
    assert.match(r.stderr, new RegExp(`^${said(file)}line \\d+, column \\d+: invalid UTF-8`, 'm'));
  }

  const missing = path.join(tmp, 'no-such-settings.json');
  const r = sealBoth(missing, path.join(tmp, 'never'));
  assert.equal(r.status, 1);
  assert.match(r.stderr, new RegExp(`^builtin settings: cannot read ${escapeRegExp(missing)}: \\S`, 'm'));
  const folder = sealBoth(tmp, path.join(tmp, 'never'));
  assert.equal(folder.stderr, `builtin settings: cannot read ${tmp}: Is a directory\n`);
});

test('at build time the settings file comes from TESSAVO_BUILTIN, else the fallback; the module is compiled with '
  + 'the defaults', () => {
  const srcDir = fs.mkdtempSync(path.join(tmp, 'src-'));
  fs.mkdirSync(path.join(srcDir, 'mine'));
  fs.mkdirSync(path.join(srcDir, 'config'));
  const defaults = path.join(srcDir, 'config', 'builtin.json');
  fs.writeFileSync(defaults, JSON.stringify({ ...good, signKeyOffsets: [7, 9] }));
  const mine = path.join(srcDir, 'mine', 'values.json');
  fs.writeFileSync(mine, JSON.stringify({ ...good, signKeyOffsets: [2, 3] }));
  const fallback = writeSettings(JSON.stringify(good));
  const gen = path.join(srcDir, 'gen');
  const header = path.join(gen, 'builtin_values.h');
  const roomFile = path.join(gen, 'builtin_room.bin');
  const build = (env, folded = false) => {
    const full = { ...process.env, ...env };
    if (!('TESSAVO_BUILTIN' in env)) delete full.TESSAVO_BUILTIN;
    return spawnSync(process.execPath, [sealStep, '--build', srcDir, fallback, gen, ...(folded ? ['--folded'] : [])],
      { encoding: 'utf8', env: full });
  };
  const cases = [
    // [environment, --folded, the file named in the log, the offsets of the room file, of the header, rewritten]
    [{}, false, fallback, '1, 5', '7, 9', 'updated'],
    [{}, false, fallback, '1, 5', '7, 9', 'unchanged'],
    [{ TESSAVO_BUILTIN: 'mine/values.json' }, false, mine, '2, 3', '7, 9', 'updated'],
    [{ TESSAVO_BUILTIN: path.join(srcDir, 'mine', '..', 'mine', 'values.json') }, false, mine, '2, 3', '7, 9', 'unchanged'],
    [{ TESSAVO_BUILTIN: '' }, false, fallback, '1, 5', '7, 9', 'updated'],
    [{ TESSAVO_BUILTIN: 'config/builtin.json' }, false, defaults, '7, 9', '7, 9', 'updated'],
    // The test control build takes the room of the build's file at compile time.
    [{ TESSAVO_BUILTIN: 'mine/values.json' }, true, mine, '2, 3', '2, 3', 'updated'],
    [{ TESSAVO_BUILTIN: 'mine/values.json' }, true, mine, '2, 3', '2, 3', 'unchanged'],
    [{}, false, fallback, '1, 5', '7, 9', 'updated'],
  ];
  for (const [env, folded, file, offsets, compiled, how] of cases) {
    const r = build(env, folded);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `tessavo_seal: sealed the built-in values from ${file} (module ${how})\n`);
    assert.equal(readRoom(fs.readFileSync(roomFile)).signKeyOffsets.join(', '), offsets);
    assert.equal(valuesOf(header).signKeyOffsets.join(', '), compiled);
  }
  // An edit of the defaults reaches the header, so the module is compiled anew.
  fs.writeFileSync(defaults, JSON.stringify({ ...good, signKeyOffsets: [8, 9] }));
  const edited = build({});
  assert.equal(edited.stdout, `tessavo_seal: sealed the built-in values from ${fallback} (module updated)\n`);
  assert.equal(valuesOf(header).signKeyOffsets.join(', '), '8, 9');
  assert.equal(readRoom(fs.readFileSync(roomFile)).signKeyOffsets.join(', '), '1, 5');

  const before = [fs.readFileSync(header), fs.readFileSync(roomFile)];
  const missing = build({ TESSAVO_BUILTIN: 'no/such.json' });
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, new RegExp(`cannot read ${escapeRegExp(path.join(srcDir, 'no', 'such.json'))}`));
  // A wrong value names the file the build chose, by its full path.
  fs.writeFileSync(path.join(srcDir, 'mine', 'bad.json'), withValue('cipherSeed', 'not a seed'));
  const bad = build({ TESSAVO_BUILTIN: 'mine/bad.json' });
  assert.equal(bad.status, 1);
  assert.match(bad.stderr, new RegExp(`^${said(path.join(srcDir, 'mine', 'bad.json'))}cipherSeed: must be 32`, 'm'));
  // So do the defaults', which every module is compiled with.
  fs.writeFileSync(defaults, withValue('xdConstant', 'short'));
  const badDefaults = build({ TESSAVO_BUILTIN: 'mine/values.json' });
  assert.equal(badDefaults.status, 1);
  assert.equal(badDefaults.stderr, `builtin settings: ${defaults}: xdConstant: must be exactly 32 bytes, got 5\n`);
  assert.deepEqual([fs.readFileSync(header), fs.readFileSync(roomFile)], before, 'a failed step keeps the files');
});

test('the header and the room file are replaced only when their content changes, and kept on failure', () => {
  const gen = path.join(tmp, 'kept');
  const out = path.join(gen, 'builtin_values.h');
  assert.equal(runSeal(JSON.stringify(good), gen).status, 0);
  const first = fs.statSync(out);
  const firstText = fs.readFileSync(out, 'utf8');

  assert.equal(runSeal(JSON.stringify(good, null, 4), gen).status, 0);
  assert.equal(fs.statSync(out).ino, first.ino, 'same content must leave the file alone');

  assert.equal(runSeal(withValue('xdConstant', 'short'), gen).status, 1);
  assert.equal(fs.readFileSync(out, 'utf8'), firstText, 'a failed run must not touch the header');

  assert.equal(runSeal(withValue('cipherSeed', 'FFFFFFFF-0000-1111-2222-33333333'), gen).status, 0);
  assert.notEqual(fs.readFileSync(out, 'utf8'), firstText);
  assert.deepEqual(fs.readdirSync(gen).filter((f) => f.includes('.tmp.')), [], 'no temporary file left');
});

// After the link: the room of the build's settings file written into the
// module file, in place of the one it was compiled with.
test('after the link the module file gets the room of the build\'s settings file, and nothing else changes; '
  + 'a file it cannot seal is removed', () => {
  const gen = path.join(tmp, 'into');
  assert.equal(runSeal(JSON.stringify(good), gen).status, 0);
  const roomFile = path.join(gen, 'builtin_room.bin');
  const mine = fs.readFileSync(roomFile);
  const compiled = sealFile(writeSettings(JSON.stringify({ ...good, signKeyOffsets: [3, 4] }))).room;
  // A real module file (the room lives in a section of its own), compiled
  // with another room than the build's settings file's.
  const built = fs.readFileSync(path.join(root, 'build', 'Release', 'tessavo-addon.node'));
  const at = findRoom(built);
  const [head, tail] = [built.subarray(0, at), built.subarray(at + ROOM_SIZE)];
  const moduleFile = path.join(tmp, 'module.node');
  fs.writeFileSync(moduleFile, Buffer.concat([head, compiled, tail]), { mode: 0o755 });
  const into = (file) => spawnSync(process.execPath, [sealStep, '--into', roomFile, file], { encoding: 'utf8' });

  let r = into(moduleFile);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(fs.readFileSync(moduleFile).equals(Buffer.concat([head, mine, tail])), 'only the room was written');
  assert.equal(fs.statSync(moduleFile).mode & 0o777, 0o755, 'the file keeps its mode');
  const sealedOnce = fs.statSync(moduleFile);
  r = into(moduleFile);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.statSync(moduleFile).ino, sealedOnce.ino, 'a file that holds the room already is left alone');

  // A file with no room, or with two, or a room file that is not one, is
  // refused, and the module file removed: kept, it would hold the room it was
  // compiled with, and the next build would not link it again. The control:
  // a file that seals is kept (above).
  const notARoom = path.join(tmp, 'not-a-room.bin');
  fs.writeFileSync(notARoom, mine.subarray(1));
  for (const [what, bytes, message, room = roomFile] of [
    ['no room', crypto.randomBytes(4000), /the module file holds no values room/],
    ['two rooms', Buffer.concat([head, compiled, tail, compiled]), /more than one values room/],
    ['a room file of another size', Buffer.concat([head, compiled, tail]), /not-a-room\.bin is not a values room/,
      notARoom],
  ]) {
    const file = path.join(tmp, `module-${what.replace(/ /g, '-')}.node`);
    fs.writeFileSync(file, bytes);
    r = spawnSync(process.execPath, [sealStep, '--into', room, file], { encoding: 'utf8' });
    assert.equal(r.status, 1, what);
    assert.match(r.stderr, new RegExp(`^builtin settings: cannot seal ${escapeRegExp(file)}: `), what);
    assert.match(r.stderr, message, what);
    assert.match(r.stderr, /; the file is removed, run the build again\n$/, what);
    assert.ok(!fs.existsSync(file), `${what}: the file is still there`);
  }
});

// The known rooms: every file the sealing in script takes gives the room the
// build's sealing gave it before, byte for byte, and every file it refuses the
// lines it printed.
test('the sealer makes the known rooms and prints the known lines', () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'fixtures', 'known-rooms.json'), 'utf8'));
  assert.ok(cases.some((c) => c.room) && cases.some((c) => !c.room));
  for (const c of cases) {
    const file = writeSettings(c.base64 === undefined ? c.text : Buffer.from(c.base64, 'base64'));
    const { lines, room } = sealFile(file);
    assert.deepEqual(lines, c.lines.map((l) => l.split('FILE').join(file)), c.name);
    const digest = room && crypto.createHash('sha256').update(room).digest('hex');
    assert.equal(digest, c.room, `${c.name}: the room differs`);
  }
});
