'use strict';
// testRC6Encrypt(text, seed) and testRC6Decrypt(cipherText, seed): the
// module's text cipher under a seed of the script's choosing.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { load, loadCode, root, addonPath, runNode, ownErrorCode } = require('./support/addon');
const { cipherTextLength } = require('./support/signing-reference');

const addon = load();
const { testRC6Encrypt: encrypt, testRC6Decrypt: decrypt } = addon;

const SEED = '0123456789ABCDEF0123456789ABCDEF';
const BASE64 = /^(?:[A-Za-z0-9+/]{4})+$|^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)$/;

const NULL_INPUT = "Input or Seed can't be null";
const BAD_SEED = 'Seed is illegal';
const BAD_CIPHER = 'RC6: decrypt str is illegal';
const NOT_STRING = 'A string was expected';

const plainError = (message) => (e) => e.constructor === Error && e.message === message
  && e.code === ownErrorCode(message) && ('code' in e) === (ownErrorCode(message) !== undefined);
const hostTypeError = (e) => e.constructor === TypeError && e.message === NOT_STRING;

const SEEDS = [
  SEED,
  'x'.repeat(32),
  '\u0000'.repeat(32),
  '\u0001\t\n\r !"#$%&\'()*+,-./:;<=>?@[\\]^\u007f',
  'é'.repeat(16),
  'é'.repeat(10) + 'abcdefghijkl',
  '😀'.repeat(8),
];

const TEXTS = [
  'a', 'hello', '\u0000', 'a\u0000b', '\u0000'.repeat(17), 'trailing zero\u0000', 'é', 'ÉCOLE', '中文 and 😀',
  '😀'.repeat(5), '\u{10FFFF}', 'line\nbreak\r\n', '=', '==',
  ...Array.from({ length: 70 }, (_, i) => 'abcdefghij'.repeat(7).slice(0, i + 1)),
  'p'.repeat(300), 'é'.repeat(150), 'q'.repeat(100000), 'aé€😀\u0000'.repeat(20000),
  // Around the sizes of the module's first reads, with a character beyond
  // ASCII at either end.
  ...[255, 256, 257, 4095, 4096, 4097, 70000].flatMap((n) => ['r'.repeat(n), 'é' + 'r'.repeat(n), 'r'.repeat(n) + '😀']),
];

test('decrypting what was encrypted under the same seed gives the text back, zero characters included', () => {
  for (const seed of SEEDS) {
    assert.equal(Buffer.byteLength(seed), 32, JSON.stringify(seed));
    for (const text of TEXTS) {
      const cipherText = encrypt(text, seed);
      const label = `${JSON.stringify(text.slice(0, 12))} (${text.length}) under ${JSON.stringify(seed.slice(0, 6))}`;
      assert.equal(typeof cipherText, 'string', label);
      assert.match(cipherText, BASE64, label);
      assert.equal(cipherText.length, cipherTextLength(Buffer.byteLength(text)), label);
      assert.equal(encrypt(text, seed), cipherText, `${label}: the same twice`);
      assert.equal(decrypt(cipherText, seed), text, label);
    }
  }
});

test('cipher text length follows the plain length in bytes', () => {
  const rows = [
    [1, 24], [15, 24], [16, 44], [31, 44], [32, 64], [47, 64], [48, 88], [100, 152],
  ];
  for (const [bytes, length] of rows) {
    assert.equal(encrypt('k'.repeat(bytes), SEED).length, length, `${bytes} ASCII bytes`);
  }
  // Bytes, not characters: 8 × "é" is 16 bytes, 4 emoji are 16 bytes.
  assert.equal(encrypt('é'.repeat(8), SEED).length, 44);
  assert.equal(encrypt('é'.repeat(7), SEED).length, 24);
  assert.equal(encrypt('😀'.repeat(4), SEED).length, 44);
});

test('another seed gives another cipher text', () => {
  for (const text of ['a', 'hello', 'x'.repeat(40)]) {
    const seen = new Set(SEEDS.map((seed) => encrypt(text, seed)));
    assert.equal(seen.size, SEEDS.length, JSON.stringify(text));
  }
});

const vectorsFile = path.join(root, 'tests', 'fixtures', 'cipher.json');

test('known answers', () => {
  // A missing or malformed file fails here: the known answers are never skipped.
  const vectors = JSON.parse(fs.readFileSync(vectorsFile, 'utf8')).text;
  assert.ok(Array.isArray(vectors) && vectors.length > 0);
  for (const { plain, seed, cipherText } of vectors) {
    const label = `${JSON.stringify(plain.slice(0, 12))} under ${JSON.stringify(seed)}`;
    assert.equal(encrypt(plain, seed), cipherText, label);
    assert.equal(decrypt(cipherText, seed), plain, label);
  }
});

test('a cipher text without its closing "=" decrypts like the padded one', () => {
  for (const text of ['a', 'hello', 'sixteen bytes!!!', 'x'.repeat(33), '中文 and 😀']) {
    const cipherText = encrypt(text, SEED);
    const bare = cipherText.replace(/=+$/, '');
    assert.equal(decrypt(bare, SEED), text, cipherText);
    if (cipherText.endsWith('==')) assert.equal(decrypt(cipherText.slice(0, -1), SEED), text, cipherText);
  }
});

test('a third argument changes nothing', () => {
  const cipherText = encrypt('hello', SEED);
  for (const third of [undefined, null, 'x'.repeat(32), SEED, 0, {}]) {
    assert.equal(encrypt('hello', SEED, third), cipherText);
    assert.equal(decrypt(cipherText, SEED, third), 'hello');
  }
});

// The base64 text of `length` bytes.
const base64Of = (length) => Buffer.alloc(length, 0x41).toString('base64');

test('refusals: input and seed', () => {
  const cipherText = encrypt('hello', SEED);
  const rows = [
    ['empty text', () => encrypt('', SEED), NULL_INPUT],
    ['empty text, seed too short', () => encrypt('', 'short'), NULL_INPUT],
    ['empty text, empty seed', () => encrypt('', ''), NULL_INPUT],
    ['empty cipher text', () => decrypt('', SEED), NULL_INPUT],
    ['empty cipher text, seed too long', () => decrypt('', SEED + 'x'), NULL_INPUT],
    ['empty seed', () => encrypt('a', ''), NULL_INPUT],
    ['empty seed (decrypt)', () => decrypt(cipherText, ''), NULL_INPUT],
    ['31-byte seed', () => encrypt('a', SEED.slice(1)), BAD_SEED],
    ['33-byte seed', () => encrypt('a', SEED + 'x'), BAD_SEED],
    ['31-byte seed (decrypt)', () => decrypt(cipherText, SEED.slice(1)), BAD_SEED],
    ['33-byte seed (decrypt)', () => decrypt(cipherText, SEED + 'x'), BAD_SEED],
    ['32 characters, one beyond ASCII', () => encrypt('a', 'é' + SEED.slice(1)), BAD_SEED],
    ['32 characters, one beyond ASCII (decrypt)', () => decrypt(cipherText, SEED.slice(1) + 'ß'), BAD_SEED],
    ['16 characters of two bytes less one', () => encrypt('a', 'é'.repeat(15) + 'e'), BAD_SEED],
    ['one-character seed', () => encrypt('a', 'k'), BAD_SEED],
    ['bad seed checked before the cipher text', () => decrypt('=', SEED.slice(1)), BAD_SEED],
  ];
  for (const [label, call, message] of rows) assert.throws(call, plainError(message), label);
});

test('refusals: cipher text that is no whole padded blocks', () => {
  const long = encrypt('x'.repeat(40), SEED); // 64 characters, 48 bytes
  const rows = [
    ['"=" alone', '='],
    ['"==" alone', '=='],
    ['one alphabet character', 'a'],
    ['begins outside the alphabet', '!' + long],
    ['15 bytes', base64Of(15)],
    ['17 bytes', base64Of(17)],
    ['33 bytes', base64Of(33)],
    ['one block less one byte', encrypt('a', SEED).slice(0, 20)],
    ['a line break after 20 characters', long.slice(0, 20) + '\n' + long.slice(20)],
    ['a line break after 40 characters', long.slice(0, 40) + '\r\n' + long.slice(40)],
    ['a space in the middle', long.slice(0, 30) + ' ' + long.slice(30)],
    ['plain text, not base64', 'hello world'],
  ];
  for (const [label, text] of rows) assert.throws(() => decrypt(text, SEED), plainError(BAD_CIPHER), label);
});

test('refusals: a padding value above 16 with all its bytes in place, in a cipher text longer than the value', () => {
  // The first blocks of the cipher text of a text that ends so, without its
  // padding block: they decrypt to that text.
  const rows = [
    ['two blocks, seventeen 17s', 'A'.repeat(15) + '\u0011'.repeat(17)],
    ['three blocks, all 48', '0'.repeat(48)],
    ['eight blocks, 127 bytes of 127', 'A' + '\u007f'.repeat(127)],
  ];
  for (const [label, text] of rows) {
    const length = Buffer.byteLength(text);
    const cipher = Buffer.from(encrypt(text, SEED), 'base64');
    assert.equal(cipher.length, length + 16, label);
    const cipherText = cipher.subarray(0, length).toString('base64');
    assert.throws(() => decrypt(cipherText, SEED), plainError(BAD_CIPHER), label);
  }
});

test('a wrong seed either fails the padding check or gives another text', () => {
  let refused = 0;
  let other = 0;
  for (const text of ['a', 'hello', 'sixteen bytes!!!', 'y'.repeat(50)]) {
    const cipherText = encrypt(text, SEED);
    for (const seed of SEEDS.slice(1)) {
      try {
        assert.notEqual(decrypt(cipherText, seed), text);
        other++;
      } catch (e) {
        assert.ok(plainError(BAD_CIPHER)(e), `${e.constructor.name}: ${e.message}`);
        refused++;
      }
    }
  }
  // Most wrong seeds break the padding: the check is a real one.
  assert.ok(refused > other, `${refused} refused, ${other} other texts`);
});

test('a changed character anywhere fails the padding check or gives another text', () => {
  const text = 'a text of two blocks, more or less';
  const cipherText = encrypt(text, SEED);
  for (let i = 0; i < cipherText.length - 2; i++) {
    const c = cipherText[i] === 'A' ? 'B' : 'A';
    const changed = cipherText.slice(0, i) + c + cipherText.slice(i + 1);
    try {
      assert.notEqual(decrypt(changed, SEED), text, `character ${i}`);
    } catch (e) {
      assert.ok(plainError(BAD_CIPHER)(e), `character ${i}: ${e.message}`);
    }
  }
});

test('a text or seed that is not a script string is not converted: the host TypeError', () => {
  const cipherText = encrypt('hello', SEED);
  const others = [
    ['a number', 1], ['null', null], ['undefined', undefined], ['an object', { toString: () => SEED }],
    ['a String object', new String(SEED)], ['an array', [SEED]], ['a Buffer', Buffer.from(SEED)],
    ['a symbol', Symbol('s')], ['a big integer', 1n],
  ];
  for (const [label, value] of others) {
    for (const [fn, name] of [[encrypt, 'encrypt'], [decrypt, 'decrypt']]) {
      const text = fn === encrypt ? 'hello' : cipherText;
      assert.throws(() => fn(value, SEED), hostTypeError, `${name}: text is ${label}`);
      assert.throws(() => fn(text, value), hostTypeError, `${name}: seed is ${label}`);
      // The host's error stands over the cipher's own refusal.
      assert.throws(() => fn(value, 'short'), hostTypeError, `${name}: text is ${label}, bad seed`);
    }
  }
  const missing = [
    ['no argument', () => encrypt()], ['no seed', () => encrypt('hello')],
    ['no argument (decrypt)', () => decrypt()], ['no seed (decrypt)', () => decrypt(cipherText)],
  ];
  for (const [label, call] of missing) assert.throws(call, hostTypeError, label);
  // The module goes on working after each.
  assert.equal(decrypt(cipherText, SEED), 'hello');
});

test('a failed host read does not end the process', () => {
  const code = `
    const addon = ${loadCode()};
    const seed = ${JSON.stringify(SEED)};
    const seen = [];
    for (const call of [() => addon.testRC6Encrypt(1, seed), () => addon.testRC6Decrypt(1, 2),
                        () => addon.testRC6Encrypt(), () => addon.testRC6Decrypt({}, undefined)]) {
      try { call(); seen.push('returned'); } catch (e) { seen.push(e.constructor.name + ': ' + e.message); }
    }
    seen.push(addon.testRC6Decrypt(addon.testRC6Encrypt('still here', seed), seed));
    console.log('RESULT ' + JSON.stringify(seen));
  `;
  const r = runNode(['-e', code], {
    env: { ...process.env, TESSAVO_ADDON_PATH: addonPath }, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, r.stdout);
  assert.deepEqual(JSON.parse(line.slice(7)), [
    `TypeError: ${NOT_STRING}`, `TypeError: ${NOT_STRING}`, `TypeError: ${NOT_STRING}`, `TypeError: ${NOT_STRING}`,
    'still here',
  ]);
});
