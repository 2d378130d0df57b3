#!/usr/bin/env node
'use strict';
// Assembles the WebAssembly module of lib/trust/crc32.js and prints it as base64
// (`node scripts/crc32-wasm.js`); tests/node/crc32.test.js checks that the
// text in lib/trust/crc32.js is what this gives. The module is small enough to
// write out by hand, and the listing below is its whole source:
//
//   memory 1 page, exported as "m"
//   "i" ()                  fills four tables of 256 words at 0, 1024, 2048
//                           and 3072: T0 the CRC-32 table of the reflected
//                           polynomial 0xEDB88320, Tk[n] = T0[Tk-1[n] & 255]
//                           ^ (Tk-1[n] >>> 8) (the tables of slicing by four)
//   "c" (ptr, len) -> crc   the CRC-32 of the bytes at ptr: four bytes a step
//                           through the four tables while four are left,
//                           then one byte a step through T0

const OP = {
  block: 0x02, loop: 0x03, br: 0x0c, brIf: 0x0d, end: 0x0b, get: 0x20, set: 0x21, tee: 0x22, load: 0x28,
  load8: 0x2d, store: 0x36, const: 0x41, ne: 0x47, ltU: 0x49, geU: 0x4f, add: 0x6a, sub: 0x6b, and: 0x71,
  xor: 0x73, shl: 0x74, shrU: 0x76,
};
const EMPTY = 0x40;
const I32 = 0x7f;

function uleb(v) {
  const out = [];
  for (;;) {
    const b = v & 0x7f;
    v >>>= 7;
    if (!v) return [...out, b];
    out.push(b | 0x80);
  }
}

function sleb(v) {
  const out = [];
  for (;;) {
    const b = v & 0x7f;
    v >>= 7;
    if ((v === 0 && !(b & 0x40)) || (v === -1 && (b & 0x40))) return [...out, b];
    out.push(b | 0x80);
  }
}

const k = (v) => [OP.const, ...sleb(v)];
const get = (i) => [OP.get, i];
const set = (i) => [OP.set, i];
const tee = (i) => [OP.tee, i];
const load = (offset = 0, align = 2) => [OP.load, align, ...uleb(offset)];
const store = (offset = 0) => [OP.store, 2, ...uleb(offset)];
const loop = (...body) => [OP.loop, EMPTY, ...body.flat(), OP.end];
const block = (...body) => [OP.block, EMPTY, ...body.flat(), OP.end];
const POLY = 0xedb88320 | 0;

// "i": locals n (0), c (1), k or the word's address (2).
const nextTable = (offset) => [...get(1), ...k(255), OP.and, ...k(2), OP.shl, ...load(), ...get(1), ...k(8), OP.shrU,
  OP.xor, ...set(1), ...get(2), ...get(1), ...store(offset)];
const nextN = [...get(0), ...k(1), OP.add, ...tee(0), ...k(256), OP.ne, OP.brIf, 0];
const init = [1, 3, I32, ...loop(
  get(0), set(1), k(8), set(2),
  loop(get(1), k(1), OP.shrU, k(POLY), k(0), get(1), k(1), OP.and, OP.sub, OP.and, OP.xor, set(1),
    get(2), k(1), OP.sub, tee(2), OP.brIf, 0),
  get(0), k(2), OP.shl, get(1), store(), nextN,
), ...k(0), ...set(0), ...loop(
  get(0), k(2), OP.shl, tee(2), load(), set(1), nextTable(1024), nextTable(2048), nextTable(3072), nextN,
), OP.end];

// "c": parameters ptr (0), len (1); locals c (2), end (3).
const entry = (shift, offset) => [...get(2), ...(shift ? [...k(shift), OP.shrU] : []),
  ...(shift === 24 ? [] : [...k(255), OP.and]), ...k(2), OP.shl, ...load(offset)];
const crc = [1, 2, I32, ...k(-1), ...set(2), ...get(0), ...get(1), OP.add, ...set(3),
  ...block(loop(
    get(3), get(0), OP.sub, k(4), OP.ltU, OP.brIf, 1,
    get(2), get(0), load(0, 0), OP.xor, set(2),
    entry(0, 3072), entry(8, 2048), OP.xor, entry(16, 1024), OP.xor, entry(24, 0), OP.xor, set(2),
    get(0), k(4), OP.add, set(0), OP.br, 0,
  )),
  ...block(get(0), get(3), OP.geU, OP.brIf, 0, loop(
    get(2), get(0), OP.load8, 0, 0, OP.xor, k(255), OP.and, k(2), OP.shl, load(),
    get(2), k(8), OP.shrU, OP.xor, set(2),
    get(0), k(1), OP.add, tee(0), get(3), OP.ltU, OP.brIf, 0,
  )),
  ...get(2), ...k(-1), OP.xor, OP.end];

const section = (id, content) => [id, ...uleb(content.length), ...content];
const name = (text) => [text.length, ...Buffer.from(text, 'latin1')];

function assemble() {
  return Buffer.from([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
    ...section(1, [2, 0x60, 0, 0, 0x60, 2, I32, I32, 1, I32]), // types: () -> (), (i32, i32) -> i32
    ...section(3, [2, 0, 1]), // "i" and "c"
    ...section(5, [1, 0x00, 1]), // one memory, one page at first
    ...section(7, [3, ...name('m'), 2, 0, ...name('i'), 0, 0, ...name('c'), 0, 1]),
    ...section(10, [2, ...uleb(init.length), ...init, ...uleb(crc.length), ...crc]),
  ]);
}

module.exports = { assemble };

if (require.main === module) console.log(assemble().toString('base64'));
