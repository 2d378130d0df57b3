'use strict';
// The CRC-32 of a module file's bytes (IEEE 802.3, the CRC of zlib's crc32),
// for the loaders' check of a file against its recorded digest on every
// start. Two engines give it:
//   - node:zlib's crc32 (Node 20.15, 22.2 and later), which costs the least
//     in a whole process: measured with `perf stat` over 30 processes pinned
//     to one core, some 1.8 ms of CPU time for a 194 KB file, against 2.9 ms
//     for the WebAssembly engine, whose compile and tier-up threads cost more
//     than loading node:zlib;
//   - a small WebAssembly module (assembled by scripts/crc32-wasm.js, whose
//     listing is its source), where the host's zlib has no crc32 (Node 18,
//     Bun, Deno).
// Where neither is at hand (an old node run with --jitless), crc32() gives
// null and the callers check the SHA-256.

const WASM = 'AGFzbQEAAAABCgJgAABgAn9/AX8DAwIAAQUDAQABBw0DAW0CAAFpAAABYwABCukCAr0BAQN/A0AgACEBQQghAgNAIAFBAXZBoIbi7X5BACABQQFxa3FzIQEgAkEBayICDQALIABBAnQgATYCACAAQQFqIgBBgAJHDQALQQAhAANAIABBAnQiAigCACEBIAFB/wFxQQJ0KAIAIAFBCHZzIQEgAiABNgKACCABQf8BcUECdCgCACABQQh2cyEBIAIgATYCgBAgAUH/AXFBAnQoAgAgAUEIdnMhASACIAE2AoAYIABBAWoiAEGAAkcNAAsLpwEBAn9BfyECIAAgAWohAwJAA0AgAyAAa0EESQ0BIAIgACgAAHMhAiACQf8BcUECdCgCgBggAkEIdkH/AXFBAnQoAoAQcyACQRB2Qf8BcUECdCgCgAhzIAJBGHZBAnQoAgBzIQIgAEEEaiEADAALCwJAIAAgA08NAANAIAIgAC0AAHNB/wFxQQJ0KAIAIAJBCHZzIQIgAEEBaiIAIANJDQALCyACQX9zCw==';
const TABLES = 4096; // the four tables of 256 words come first in memory

let engine;

function wasmEngine() {
  if (typeof WebAssembly !== 'object') return null;
  try {
    const { exports } = new WebAssembly.Instance(new WebAssembly.Module(Buffer.from(WASM, 'base64')));
    exports.i();
    return (bytes) => {
      const pages = Math.ceil((TABLES + bytes.length) / 65536) - exports.m.buffer.byteLength / 65536;
      if (pages > 0) exports.m.grow(pages);
      new Uint8Array(exports.m.buffer).set(bytes, TABLES);
      return exports.c(TABLES, bytes.length) >>> 0;
    };
  } catch {
    return null; // WebAssembly turned off (node --jitless)
  }
}

function zlibEngine() {
  const zlib = require('node:zlib');
  return typeof zlib.crc32 === 'function' ? (bytes) => zlib.crc32(bytes) : null;
}

const ENGINES = { zlib: zlibEngine, wasm: wasmEngine };

// The CRC-32 of `bytes` (a Buffer), or null where no engine is at hand;
// `name` ('zlib' or 'wasm') asks for one engine (the tests hold each to the
// known answers).
function crc32(bytes, name = undefined) {
  if (name !== undefined) {
    const only = ENGINES[name]();
    return only ? only(bytes) : null;
  }
  if (engine === undefined) engine = zlibEngine() || wasmEngine();
  return engine ? engine(bytes) : null;
}

module.exports = { crc32, WASM };
