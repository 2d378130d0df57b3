'use strict';
// Expected results worked out in the tests themselves, with node:crypto and
// plain Buffers, for comparison with what the module returns.
const crypto = require('node:crypto');

const md5Hex = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');

const utf8 = (text) => Buffer.from(text, 'utf8');

// ASCII capitals A to Z become lowercase; every other byte stays.
function lowercaseAscii(bytes) {
  const out = Buffer.from(bytes);
  for (let i = 0; i < out.length; i++) {
    if (out[i] >= 0x41 && out[i] <= 0x5a) out[i] += 0x20;
  }
  return out;
}

// The pair text of [name, value] entries: sorted by the UTF-8 bytes of the
// names, each written name "=" String(value) "&".
function pairsText(entries) {
  const sorted = entries
    .map(([name, value]) => [utf8(name), utf8(String(value))])
    .sort((a, b) => Buffer.compare(a[0], b[0]));
  return Buffer.concat(sorted.flatMap(([k, v]) => [k, utf8('='), v, utf8('&')]));
}

// The signature of a pair text (string or bytes) under a constant.
function signatureOf(pairs, constant) {
  const head = typeof pairs === 'string' ? utf8(pairs) : pairs;
  return md5Hex(lowercaseAscii(Buffer.concat([head, utf8(constant)])));
}

// The chat-room key: constant, the first three values, "4", the fourth value.
function chatroomKeyOf(constant, values) {
  const [a, b, c, d] = [0, 1, 2, 3].map((i) => String(values[i]));
  return md5Hex(utf8(constant + a + b + c + '4' + d));
}

// The signing key: the bytes with the byte at each offset from the start
// exchanged with the byte at that offset from the end, first offset first.
function signKeyOf(bytes, offsets) {
  const key = Array.from(bytes);
  const n = key.length;
  for (const o of offsets) {
    const j = n - 1 - o;
    [key[o], key[j]] = [key[j], key[o]];
  }
  return key;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// Lenient base64: decodes up to the first character outside the alphabet
// (an "=" included); a last group of 2 or 3 characters gives 1 or 2 bytes, a
// lone last character is dropped.
function lenientBase64Decode(text) {
  const values = [];
  for (const ch of text) {
    const v = ALPHABET.indexOf(ch);
    if (v < 0) break;
    values.push(v);
  }
  const out = [];
  for (let i = 0; i + 1 < values.length; i += 4) {
    const [a, b, c, d] = values.slice(i, i + 4);
    out.push(((a << 2) | (b >> 4)) & 0xff);
    if (c !== undefined) out.push(((b << 4) | (c >> 2)) & 0xff);
    if (d !== undefined) out.push(((c << 6) | d) & 0xff);
  }
  return Buffer.from(out);
}

// Characters of the base64 cipher text for a plain text of n bytes.
function cipherTextLength(n) {
  const blocks = 16 * (Math.floor(n / 16) + 1);
  return 4 * Math.ceil(blocks / 3);
}

module.exports = {
  md5Hex,
  utf8,
  lowercaseAscii,
  pairsText,
  signatureOf,
  chatroomKeyOf,
  signKeyOf,
  lenientBase64Decode,
  cipherTextLength,
};
