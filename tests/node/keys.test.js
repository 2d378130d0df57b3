'use strict';
// getChatroomSignKey, getSignKey, getXD and getPK against values worked out
// here from the settings file.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { load } = require('./support/addon');
const { settings } = require('./support/builtin-settings');
const {
  chatroomKeyOf,
  signKeyOf,
  lenientBase64Decode,
  cipherTextLength,
  utf8,
} = require('./support/signing-reference');

const addon = load();
const [firstOffset, secondOffset] = settings.signKeyOffsets;

const isPlainError = (message) => (e) =>
  e.constructor === Error && e.message === message && !('code' in e);

// ---------------------------------------------------------------------------
// getChatroomSignKey

test('getChatroomSignKey: constant, three values, "4", the fourth value', () => {
  const rows = [
    [],
    [1, true, null, {}],
    ['a', 'b', 'c', 'd'],
    ['A', 'b', 'c', 'd'],
    ['b', 'a', 'c', 'd'],
    ['ABC', 'Def', 'GHI', 'jKl'],
    [[1, 2], 1.5, -0, 10n],
    ['É', '\u{1F600}', '\u0000', 'z\u0000'],
    ['', '', '', ''],
    ['x'.repeat(300), '€'.repeat(90), 'y'.repeat(70000), 'z'],
    ['a', 'b', 'c', 'd', 'ignored fifth'],
  ];
  for (const args of rows) {
    assert.equal(addon.getChatroomSignKey(...args), chatroomKeyOf(settings.chatroomConstant, args), String(args).slice(0, 60));
  }
});

test('getChatroomSignKey: case and order count, the boundaries between values do not', () => {
  const key = (...args) => addon.getChatroomSignKey(...args);
  assert.notEqual(key('a', 'b', 'c', 'd'), key('A', 'b', 'c', 'd'));
  assert.notEqual(key('a', 'b', 'c', 'd'), key('b', 'a', 'c', 'd'));
  assert.notEqual(key('a', 'b', 'c', 'd'), key('a', 'b', 'd', 'c'));
  assert.equal(key('ab', 'c', 'x', 'y'), key('a', 'bc', 'x', 'y'));
  assert.equal(key('a', 'b', 'c'), key('a', 'b', 'c', undefined));
});

test('getChatroomSignKey: values are converted in order; script exceptions pass through', () => {
  const order = [];
  const logged = (i) => ({ toString() { order.push(i); return `v${i}`; } });
  assert.equal(
    addon.getChatroomSignKey(logged(0), logged(1), logged(2), logged(3)),
    chatroomKeyOf(settings.chatroomConstant, ['v0', 'v1', 'v2', 'v3']),
  );
  assert.deepEqual(order, [0, 1, 2, 3]);

  const thrown = new Error('toString failed');
  for (let i = 0; i < 4; i++) {
    const args = ['a', 'b', 'c', 'd'];
    args[i] = Symbol('s');
    assert.throws(() => addon.getChatroomSignKey(...args), TypeError, `symbol at ${i}`);
    args[i] = { toString() { throw thrown; } };
    assert.throws(() => addon.getChatroomSignKey(...args), (e) => e === thrown, `throwing toString at ${i}`);
  }
});

// ---------------------------------------------------------------------------
// getSignKey

// A key of n bytes with many bytes at and above 0x80.
const keyBytes = (n) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 151 + 77) & 0xff));

const keyLengths = [
  secondOffset + 1,
  secondOffset + 2,
  secondOffset + 3,
  2 * firstOffset + 1,
  2 * secondOffset + 1, // the second exchange meets itself in the middle
  2 * secondOffset + 2,
  16,
  64,
  193, // base64 text just over 256 characters
  1000,
  100000,
].filter((n) => n >= secondOffset + 1);

test('getSignKey: exchanges the two byte pairs of the decoded key', () => {
  for (const n of keyLengths) {
    const bytes = keyBytes(n);
    const result = addon.getSignKey(bytes.toString('base64'));
    assert.ok(Array.isArray(result));
    assert.equal(result.length, n);
    assert.ok(result.every((b) => Number.isInteger(b) && b >= 0 && b <= 255), `bytes of a ${n}-byte key`);
    assert.deepEqual(result, signKeyOf(bytes, settings.signKeyOffsets), `${n}-byte key`);
    // Unpadded text decodes alike.
    assert.deepEqual(addon.getSignKey(bytes.toString('base64').replace(/=+$/, '')), result);
  }
  // Bytes at and above 0x80 come out as 128 to 255.
  const high = Buffer.from([0x80, 0xff, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0xfe]);
  assert.deepEqual(addon.getSignKey(high.toString('base64')), signKeyOf(high, settings.signKeyOffsets));
});

test('getSignKey: applied again to its own result gives back the key', () => {
  for (const n of keyLengths) {
    const bytes = keyBytes(n);
    const once = addon.getSignKey(bytes.toString('base64'));
    assert.deepEqual(addon.getSignKey(Buffer.from(once).toString('base64')), Array.from(bytes), `${n}-byte key`);
  }
});

test('getSignKey: decoding stops at the first character outside the alphabet', () => {
  const b64 = keyBytes(30).toString('base64'); // 40 characters, no padding
  const rows = [
    // text, bytes decoded
    [`${b64.slice(0, 12)}!${b64.slice(12)}`, 9],
    [`${b64.slice(0, 16)}\n${b64.slice(16)}`, 12],
    [`${b64.slice(0, 16)} ${b64.slice(16)}`, 12],
    [`${b64.slice(0, 12)}-${b64.slice(12)}`, 9],
    [`${b64.slice(0, 12)}_${b64.slice(12)}`, 9],
    [`${b64.slice(0, 12)}é${b64.slice(12)}`, 9],
    [`${b64.slice(0, 12)}=${b64.slice(12)}`, 9],
    [`${b64.slice(0, 10)}!${b64.slice(10)}`, 7], // a last group of 2 gives 1 byte
    [`${b64.slice(0, 11)}!${b64.slice(11)}`, 8], // a last group of 3 gives 2 bytes
    [`${b64.slice(0, 13)}!${b64.slice(13)}`, 9], // a lone last character is dropped
    [`${b64.slice(0, 12)}\u0000${b64.slice(12)}`, 9],
  ];
  for (const [text, length] of rows) {
    const decoded = lenientBase64Decode(text);
    assert.equal(decoded.length, length, JSON.stringify(text));
    assert.deepEqual(decoded, keyBytes(30).subarray(0, length));
    assert.deepEqual(addon.getSignKey(text), signKeyOf(decoded, settings.signKeyOffsets), JSON.stringify(text));
  }
});

test('getSignKey: a key shorter than the exchanges need is refused', () => {
  const tooShort = [
    '',
    '====',
    '!!',
    'QQ',
    keyBytes(secondOffset).toString('base64'),
    `${keyBytes(secondOffset).toString('base64')}!${keyBytes(30).toString('base64')}`,
    `!${keyBytes(30).toString('base64')}`,
  ];
  for (const text of tooShort) {
    assert.throws(() => addon.getSignKey(text), isPlainError('Sign key is too short'), JSON.stringify(text));
  }
});

test('getSignKey: anything but a string is refused with the host TypeError', () => {
  const text = keyBytes(16).toString('base64');
  const refused = [[], [undefined], [null], [1], [{}], [[text]], [Buffer.from(text)], [new String(text)], [Symbol('s')]];
  for (const args of refused) {
    assert.throws(() => addon.getSignKey(...args), TypeError, `${args.map(String).join() || 'no arguments'}`);
  }
  assert.deepEqual(addon.getSignKey(text), signKeyOf(keyBytes(16), settings.signKeyOffsets));
});

// ---------------------------------------------------------------------------
// getXD

test('getXD: enciphers second "##" first under the built-in xd key', () => {
  const rows = [
    ['a', 'b', 'b##a'],
    [12, 'x', 'x##12'],
    [{}, 's', 's##[object Object]'],
    [[1, 2], 'arr', 'arr##1,2'],
    [null, 'n', 'n##null'],
    [undefined, 'u', 'u##undefined'],
    [true, '', '##true'],
    ['', '', '##'],
    ['é€\u{1F600}', 'ü', 'ü##é€\u{1F600}'],
    ['a\u0000b', '\u0000', '\u0000##a\u0000b'],
    ['', 'x'.repeat(13), `${'x'.repeat(13)}##`], // 15 bytes
    ['', 'x'.repeat(14), `${'x'.repeat(14)}##`], // 16 bytes
    ['', 'x'.repeat(29), `${'x'.repeat(29)}##`], // 31 bytes
    ['', 'x'.repeat(30), `${'x'.repeat(30)}##`], // 32 bytes
    ['f'.repeat(300), 's'.repeat(300), `${'s'.repeat(300)}##${'f'.repeat(300)}`],
    ['€'.repeat(30000), 'Ω'.repeat(100), `${'Ω'.repeat(100)}##${'€'.repeat(30000)}`],
  ];
  for (const [first, second, plain] of rows) {
    const label = JSON.stringify(plain.slice(0, 40));
    const result = addon.getXD(first, second);
    assert.equal(typeof result, 'string');
    assert.equal(result.length, cipherTextLength(utf8(plain).length), label);
    assert.equal(addon.testRC6Decrypt(result, settings.xdConstant), plain, label);
    assert.equal(addon.getXD(first, second), result, `${label} twice`);
  }
  assert.equal(addon.getXD('', '').length, 24);
});

test('getXD: a second value that is not a string, or a failing conversion of the first, throws', () => {
  for (const second of [1, null, undefined, {}, new String('s'), Symbol('s')]) {
    assert.throws(() => addon.getXD('a', second), TypeError, String(second));
  }
  assert.throws(() => addon.getXD('a'), TypeError);
  assert.throws(() => addon.getXD(Symbol('s'), 'b'), TypeError);
  const thrown = new Error('toString failed');
  assert.throws(() => addon.getXD({ toString() { throw thrown; } }, 'b'), (e) => e === thrown);
  assert.equal(addon.testRC6Decrypt(addon.getXD('a', 'b'), settings.xdConstant), 'b##a');
});

// ---------------------------------------------------------------------------
// getPK

test('getPK: the built-in public key, the same on every call', () => {
  const pem = settings.publicKeyPem;
  const argsList = [[], [1], ['x'], [null], [{}], [Symbol('s')], [undefined, 2, 3]];
  for (const args of argsList) {
    const result = addon.getPK(...args);
    assert.equal(result, pem);
  }
  const result = addon.getPK();
  // [characters, line feeds] of the key for each modulus size; the defaults
  // hold a 1024-bit key.
  const layout = { 1024: [271, 5], 2048: [450, 8], 3072: [624, 10], 4096: [799, 13] };
  const key = crypto.createPublicKey(result);
  assert.equal(key.asymmetricKeyType, 'rsa');
  const bits = key.asymmetricKeyDetails.modulusLength;
  assert.ok(bits in layout, `a ${bits}-bit key`);
  assert.equal(result.length, layout[bits][0]);
  assert.equal(result.split('\n').length - 1, layout[bits][1]);
  assert.ok(result.startsWith('-----BEGIN PUBLIC KEY-----\n'));
  assert.ok(result.endsWith('\n-----END PUBLIC KEY-----'));
  assert.ok(!result.includes('\r'));
  // Laid out as openssl writes a public key, less the final line feed.
  assert.equal(key.export({ type: 'spki', format: 'pem' }), `${result}\n`);
});
