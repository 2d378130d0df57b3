'use strict';
// The values room: a copy of the built module whose room holds other values,
// written by the sealing in script with no compiler, carries exactly those
// values (checked by `tessavo-addon verify` and by every function's answers),
// and holds none of them in plain; a room that is damaged makes every
// function that needs a built-in value fail with the reason, never answer
// wrongly, while the others work on. room-build.test.js runs these tests
// against the control module, whose room the compiler took at build time:
// they must fail there.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonPath, runNode } = require('./support/addon');
const { otherValues } = require('./support/builtin-settings');
const { PROBE, answersIn } = require('./support/answers');
const { sealRoom, checkSettings } = require('../../lib/settings/builtin-settings');
const { findRoom, withRoom, readRoom, checksum, SIZE, AT } = require('../../lib/settings/builtin-room');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-room-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const image = fs.readFileSync(addonPath);

// Every function's answers of each file, from one child.
function answersOf(...files) {
  const r = runNode([PROBE, ...files], { encoding: 'utf8' });
  assert.equal(r.status, 0, `${files}: ${r.stdout}${r.stderr}`);
  return answersIn(r.stdout);
}

function settingsFile(values, name) {
  const file = path.join(tmp, name);
  fs.writeFileSync(file, JSON.stringify(values, null, 2));
  return file;
}

test('a copy with a room sealed in script carries the other values, and none of them in plain', () => {
  // The longest values the settings take: a 79-byte constant, a 4096-bit key.
  const values = { ...otherValues(), playConstant: 'P'.repeat(40) + 'q'.repeat(39) };
  const file = settingsFile(values, 'other.json');
  const checked = checkSettings(file);
  assert.deepEqual(checked.lines, []);
  const copy = path.join(tmp, `other${path.extname(addonPath)}`);
  fs.writeFileSync(copy, withRoom(image, sealRoom(checked.settings)));

  const r = runNode([path.join(root, 'bin', 'tessavo.js'), 'verify', '--builtin', file, '--module', copy],
    { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /^module file: .*\n(\w+: matches\n){7}$/);

  const bytes = fs.readFileSync(copy);
  for (const key of ['playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant']) {
    assert.ok(!bytes.includes(Buffer.from(values[key])), `plain ${key} in the module file`);
  }
  // Everything but the room (and a PE file's header checksum, which the
  // copy gets anew) is the built file's own.
  const at = findRoom(image);
  const pe = image[0] === 0x4d && image[1] === 0x5a ? image.readUInt32LE(0x3c) + 24 + 64 : -1;
  const changed = [];
  for (let i = 0; i < image.length; i++) {
    if (bytes[i] !== image[i] && !(i >= at && i < at + SIZE) && !(i >= pe && i < pe + 4)) changed.push(i);
  }
  assert.equal(bytes.length, image.length);
  assert.deepEqual(changed, [], 'bytes outside the room changed');

  // The functions that take a built-in value answer with the new ones, the others as before.
  const [before, after] = answersOf(addonPath, copy);
  assert.equal(after.getPK, values.publicKeyPem);
  for (const name of ['getPlaySignature', 'getScoreSignature', 'getXD', 'getSignKey', 'getChatroomSignKey']) {
    assert.notDeepEqual(after[name], before[name], name);
  }
  for (const name of ['md5', 'testRC6Encrypt', 'testRC6Decrypt', 'test', 'report']) {
    assert.deepEqual(after[name], before[name], name);
  }
});

test('a damaged room fails every function that needs a built-in value, naming what is wrong', () => {
  const at = findRoom(image);
  const sum = (room) => room.writeUInt32LE(checksum(room), AT.checksum);
  const cases = [
    // [what, change to the room, the reason; null: the control, a room that holds]
    ['the checksum alone recomputed', (room) => sum(room), null],
    ['a byte of a sealed text', (room) => { room[AT.score + 3] ^= 0x20; }, 'the values room does not match its checksum'],
    ['a byte of the magic', (room) => { room[AT.magic + 5] ^= 0x20; sum(room); }, 'the values room does not start with its magic'],
    ['a byte of the public key', (room) => { room[AT.pem + 40] ^= 0x01; }, 'the values room does not match its checksum'],
    ['the layout version', (room) => { room.writeUInt16LE(2, AT.version); sum(room); }, 'the values room has another layout version'],
    ['the size', (room) => { room.writeUInt16LE(SIZE - 8, AT.size); sum(room); }, 'the values room has another size'],
    ['the seed length', (room) => { room[AT.seedLength] = 31; sum(room); }, 'the seed\'s length is wrong'],
    ['a sealed length', (room) => { room[AT.xdLength] = 200; sum(room); }, 'a sealed constant\'s length is wrong'],
    ['the key length', (room) => { room.writeUInt16LE(2000, AT.pemLength); sum(room); }, 'the public key\'s length is wrong'],
    ['the offsets', (room) => { room[AT.offsets + 1] = room[AT.offsets]; sum(room); }, 'the sign-key offsets are wrong'],
    ['an offset past the key', (room) => { room[AT.offsets + 1] = 200; sum(room); }, 'the sign-key offsets are wrong'],
  ];
  const needs = ['getPK', 'getPlaySignature', 'getScoreSignature', 'getXD', 'getSignKey', 'getChatroomSignKey'];
  const copies = cases.map(([what, change]) => {
    const bytes = Buffer.from(image);
    change(bytes.subarray(at, at + SIZE));
    const copy = path.join(tmp, `damaged-${what.replace(/\W+/g, '-')}${path.extname(addonPath)}`);
    fs.writeFileSync(copy, bytes);
    return { copy, bytes };
  });
  const [healthy, ...answers] = answersOf(addonPath, ...copies.map((c) => c.copy));
  for (const [i, [what, , reason]] of cases.entries()) {
    const got = answers[i];
    if (reason === null) {
      assert.deepEqual(got, healthy, what);
      assert.doesNotThrow(() => readRoom(copies[i].bytes), what);
      continue;
    }
    for (const name of needs) {
      assert.deepEqual(got[name], { error: `The module's built-in values are damaged: ${reason}` }, `${what}: ${name}`);
    }
    for (const name of ['md5', 'testRC6Encrypt', 'testRC6Decrypt', 'test', 'report']) {
      assert.deepEqual(got[name], healthy[name], `${what}: ${name}`);
    }
    // The script reader of the room says the same.
    assert.throws(() => readRoom(copies[i].bytes), { message: reason }, what);
  }
});
