'use strict';
// The CRC-32 the loaders check module files by (lib/crc32.js, a small
// WebAssembly module): the known answer of the CRC-32 of zlib and IEEE 802.3,
// every length across the four-byte steps and at odd offsets against a
// bit-by-bit reference here, a module file's bytes against node:zlib's crc32
// where the host has it, and the module's bytes against what
// scripts/crc32-wasm.js assembles from its listing.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { crc32, WASM } = require('../../lib/crc32');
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

test('the known answers', () => {
  assert.equal(crc32(Buffer.from('123456789')), 0xcbf43926);
  assert.equal(crc32(Buffer.alloc(0)), 0);
  assert.equal(crc32(Buffer.from('a')), 0xe8b7be43);
});

test('every length up to 70 bytes at every offset up to 7 equals the bit-by-bit CRC', () => {
  const pool = Buffer.from(Array.from({ length: 96 }, (_, i) => (i * 73 + 41) & 0xff));
  for (let offset = 0; offset < 8; offset++) {
    for (let length = 0; length <= 70; length++) {
      const bytes = pool.subarray(offset, offset + length);
      assert.equal(crc32(bytes), reference(bytes), `offset ${offset}, length ${length}`);
    }
  }
});

test('a module file, and one larger than the memory first grown for it, equal node:zlib\'s crc32', () => {
  const bytes = fs.readFileSync(addonPath);
  const big = Buffer.concat([bytes, Buffer.alloc(3 << 20, 0x5a), bytes.subarray(0, 13)]);
  const zlib = require('node:zlib');
  for (const b of [bytes, big, bytes]) {
    assert.equal(crc32(b), typeof zlib.crc32 === 'function' ? zlib.crc32(b) : reference(b));
  }
});

test('the WebAssembly module is the one its listing assembles', () => {
  assert.equal(WASM, assemble().toString('base64'));
});
