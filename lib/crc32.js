'use strict';
// The CRC-32 of a module file's bytes (IEEE 802.3, the CRC of zlib's crc32),
// for the loaders' check of a file against its recorded digest on every
// start. It runs in a small WebAssembly module (assembled by
// scripts/crc32-wasm.js, whose listing is its source), which costs a fraction
// of loading node:zlib or node:crypto; where the host runs no WebAssembly,
// node:zlib's crc32 serves, and where that is missing too, crc32() gives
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

// The CRC-32 of `bytes` (a Buffer), or null where no engine is at hand.
function crc32(bytes) {
  if (engine === undefined) engine = wasmEngine() || zlibEngine();
  return engine ? engine(bytes) : null;
}

module.exports = { crc32, WASM };
