'use strict';
// The CRC-32 the loaders check module files by (lib/trust/crc32.js: node:zlib's
// where the host has it, else a small WebAssembly module; each engine is held
// to the same answers): the known answer of the CRC-32 of zlib and IEEE 802.3,
// every length across the four-byte steps and at odd offsets against a
// bit-by-bit reference here, a module file's bytes against node:zlib's crc32
// where the host has it, and the module's bytes against what
// scripts/crc32-wasm.js assembles from its listing.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { crc32, WASM } = require('../../lib/trust/crc32');
const { assemble } = require('../../scripts/crc32-wasm');
const { addonPath } = require('./support/addon');

// The CRC bit by bit, from its definition: reflected, polynomial 0xEDB88320.
function reference(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

const zlib = require('node:zlib');
// Each engine, where this host has it; the one crc32() picks as well.
const ENGINES = [['the engine chosen', undefined], ['WebAssembly', 'wasm'],
  ...(typeof zlib.crc32 === 'function' ? [['node:zlib', 'zlib']] : [])];

test('the known answers', () => {
  for (const [what, name] of ENGINES) {
    assert.equal(crc32(Buffer.from('123456789'), name), 0xcbf43926, what);
    assert.equal(crc32(Buffer.alloc(0), name), 0, what);
    assert.equal(crc32(Buffer.from('a'), name), 0xe8b7be43, what);
  }
});

test('every length up to 70 bytes at every offset up to 7 equals the bit-by-bit CRC', () => {
  const pool = Buffer.from(Array.from({ length: 96 }, (_, i) => (i * 73 + 41) & 0xff));
  for (const [what, name] of ENGINES) {
    for (let offset = 0; offset < 8; offset++) {
      for (let length = 0; length <= 70; length++) {
        const bytes = pool.subarray(offset, offset + length);
        assert.equal(crc32(bytes, name), reference(bytes), `${what}: offset ${offset}, length ${length}`);
      }
    }
  }
});

test('a module file, and one larger than the memory first grown for it, equal the bit-by-bit CRC', () => {
  const bytes = fs.readFileSync(addonPath);
  const big = Buffer.concat([bytes, Buffer.alloc(3 << 20, 0x5a), bytes.subarray(0, 13)]);
  const expected = new Map([bytes, big].map((b) => [b, reference(b)]));
  for (const [what, name] of ENGINES) {
    for (const b of [bytes, big, bytes]) assert.equal(crc32(b, name), expected.get(b), what);
  }
});

test('the WebAssembly module is the one its listing assembles', () => {
  assert.equal(WASM, assemble().toString('base64'));
});
