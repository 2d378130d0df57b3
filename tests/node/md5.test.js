'use strict';
// md5(): the MD5 digest of a script string's UTF-8 bytes, as lowercase hex.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { load } = require('./support/addon');

const addon = load();

const DIGEST = /^[0-9a-f]{32}$/;
const md5Of = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');

// Calls md5 and checks the shape of its result before handing it back.
function md5(...args) {
  const digest = addon.md5(...args);
  assert.equal(typeof digest, 'string');
  assert.match(digest, DIGEST);
  return digest;
}

test('the test suite of RFC 1321', () => {
  const suite = [
    ['', 'd41d8cd98f00b204e9800998ecf8427e'],
    ['a', '0cc175b9c0f1b6a831c399e269772661'],
    ['abc', '900150983cd24fb0d6963f7d28e17f72'],
    ['message digest', 'f96b697d7cb7938d525a2f31aaf161d0'],
    ['abcdefghijklmnopqrstuvwxyz', 'c3fcd3d76192e4007dfb496cca67e13b'],
    ['ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789', 'd174ab98d277d9f5a5611c2c9f419d9f'],
    ['1234567890'.repeat(8), '57edf4a22be3c955ac49da2e2107b67a'],
  ];
  for (const [text, digest] of suite) assert.equal(md5(text), digest, JSON.stringify(text));
});

test('lengths around the 64-byte block and its padding', () => {
  for (const n of [55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129]) {
    const text = 'q'.repeat(n);
    assert.equal(md5(text), md5Of(Buffer.from(text)), `${n} bytes`);
  }
});

test('characters beyond ASCII and zero characters are digested as their UTF-8 bytes', () => {
  const texts = [
    'é', 'ÉCOLE', '中文', '😀', 'a😀b', '\u{10FFFF}', '\u00A0', 'ﬀ',
    '\u0000', 'a\u0000', '\u0000a', 'a\u0000b\u0000c', '\u0000'.repeat(64), 'é\u0000😀',
  ];
  for (const text of texts) {
    assert.equal(md5(text), md5Of(Buffer.from(text, 'utf8')), JSON.stringify(text));
  }
  // The zero character does not end the text.
  assert.notEqual(md5('a\u0000b'), md5('a'));
});

test('lone surrogates are digested as U+FFFD, like Buffer.from does', () => {
  const texts = ['\uD800', '\uDFFF', 'a\uD83D', '\uDE00b', '\uDE00\uD83D', 'x\uD800'.repeat(100),
    '\uD800'.repeat(300)];
  for (const text of texts) {
    assert.equal(md5(text), md5Of(Buffer.from(text)), JSON.stringify(text.slice(0, 8)));
  }
  assert.equal(md5('\uD800'), md5('\uFFFD'));
});

// Texts whose UTF-8 form ends just below, at and just past `size` bytes, with
// multibyte sequences in every position relative to the end of a read of that
// size, and with one multibyte character among ASCII at the start, the middle
// or the end.
function textsNear(size) {
  const texts = [];
  for (const unit of ['a', 'é', '€', '😀', '\uD800']) {
    const bytes = Buffer.byteLength(unit);
    for (let lead = 0; lead < 4; lead++) {
      for (let total = size - 12; total <= size + 12; total++) {
        const count = Math.ceil((total - lead) / bytes);
        texts.push('x'.repeat(lead) + unit.repeat(count));
      }
    }
  }
  const mixed = 'aé€😀';
  for (let n = size - 16; n <= size + 16; n++) {
    texts.push(mixed.repeat(Math.ceil(n / 4) + 1).slice(0, n));
    texts.push('é' + 'a'.repeat(n), 'a'.repeat(n) + 'é', 'a'.repeat(n >> 1) + '😀' + 'a'.repeat(n >> 1));
  }
  return texts;
}

test('long texts whatever their length in bytes', () => {
  // Counts of characters near 256 as well as bytes.
  const near = [...textsNear(256), ...textsNear(4096)];
  for (let n = 250; n <= 260; n++) near.push('é'.repeat(n), '😀'.repeat(n), 'aé€😀'.repeat(n).slice(0, n));
  for (const text of near) {
    assert.equal(md5(text), md5Of(Buffer.from(text)), `${text.length} units, ${Buffer.byteLength(text)} bytes`);
  }
  const large = [
    'z'.repeat(65535), 'z'.repeat(65536), 'z'.repeat(65537), 'é'.repeat(40000), '😀'.repeat(20000),
    '€'.repeat(30000) + 'tail', 'é' + 'z'.repeat(70000), 'z'.repeat(70000) + '😀', 'z'.repeat(35000) + '\uD800' + 'z'.repeat(35000),
    'aé€😀\u0000\uD800'.repeat(20000), 'x'.repeat(1 << 20),
  ];
  for (const text of large) {
    assert.equal(md5(text), md5Of(Buffer.from(text)), `${Buffer.byteLength(text)} bytes`);
  }
});

test('arguments after the first are ignored', () => {
  const expected = md5('abc');
  for (const extra of [[undefined], [1], ['def'], [{}, [], null], Array(1000).fill('x')]) {
    assert.equal(md5('abc', ...extra), expected);
  }
});

test('argument errors', () => {
  const cases = [
    ['no argument', [], 'Need 1 argument'],
    ['undefined', [undefined], 'Argument 1 need string'],
    ['null', [null], 'Argument 1 need string'],
    ['a number', [42], 'Argument 1 need string'],
    ['a boolean', [true], 'Argument 1 need string'],
    ['a big integer', [1n], 'Argument 1 need string'],
    ['a String object', [new String('x')], 'Argument 1 need string'],
    ['an object with toString', [{ toString: () => 'abc' }], 'Argument 1 need string'],
    ['an array', [['abc']], 'Argument 1 need string'],
    ['a symbol', [Symbol('abc')], 'Argument 1 need string'],
    ['a Buffer', [Buffer.from('abc')], 'Argument 1 need string'],
    ['a number, then a string', [1, 'abc'], 'Argument 1 need string'],
  ];
  for (const [label, args, message] of cases) {
    let caught;
    assert.throws(() => addon.md5(...args), (e) => {
      caught = e;
      return true;
    }, label);
    assert.equal(caught.constructor, Error, label);
    assert.equal(caught.message, message, label);
    assert.equal('code' in caught, false, label);
  }
});
