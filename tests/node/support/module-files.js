'use strict';
// Damaged copies of a module file, for the tests of what the loader and
// `tessavo-addon verify` do with them, in the module file's own format (ELF, or PE
// under wine; of a WebAssembly module, 'short' and 'zero-tail' only):
//   'short'    the first 4096 bytes only (an interrupted copy)
//   'foreign'  the header names another processor (arm64 for x64, else x64)
//   'refused'  every header and part in place, but a field the system loader
//              checks and the look before loading does not (ELF: the ABI
//              version byte; PE: the optional header's magic number)
//   'zero-tail'   full length, the last 5 KB zero (an interrupted copy into a
//                 preallocated file): every header the look reads is in place
//   'wild-offset' full length, the relocation table's address in the dynamic
//                 section pointed far outside the file (ELF only)
// The last two pass the look before loading and end the process once the
// system loader maps them: only a digest tells them from the real file.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const ELF = { x64: 62, arm64: 183 };
const PE = { x64: 0x8664, arm64: 0xaa64 };

function damagedCopy(source, dest, kind) {
  const bytes = fs.readFileSync(source);
  const elf = bytes.readUInt32BE(0) === 0x7f454c46;
  const pe = !elf && bytes[0] === 0x4d && bytes[1] === 0x5a;
  const wasm = bytes.readUInt32BE(0) === 0x0061736d;
  if (!elf && !pe && !(wasm && ['short', 'zero-tail'].includes(kind))) {
    throw new Error(`${source} is neither an ELF nor a PE file${wasm ? ` (a WebAssembly module has no ${kind} copy)` : ''}`);
  }
  const peAt = pe ? bytes.readUInt32LE(0x3c) : 0;
  if (kind === 'short') {
    fs.writeFileSync(dest, bytes.subarray(0, 4096));
    return dest;
  }
  if (kind === 'foreign') {
    const machines = elf ? ELF : PE;
    const other = machines[process.arch === 'arm64' ? 'x64' : 'arm64'];
    if (elf) bytes.writeUInt16LE(other, 18);
    else bytes.writeUInt16LE(other, peAt + 4);
  } else if (kind === 'zero-tail') {
    bytes.fill(0, bytes.length - 5120);
  } else if (kind === 'wild-offset') {
    if (!elf || bytes[4] !== 2) throw new Error(`${source}: a wild offset is made in 64-bit ELF files only`);
    const [phoff, phentsize, phnum] = [Number(bytes.readBigUInt64LE(32)), bytes.readUInt16LE(54), bytes.readUInt16LE(56)];
    let patched = false;
    for (let i = 0; i < phnum; i++) {
      const at = phoff + i * phentsize;
      if (bytes.readUInt32LE(at) !== 2) continue; // PT_DYNAMIC
      const [offset, size] = [Number(bytes.readBigUInt64LE(at + 8)), Number(bytes.readBigUInt64LE(at + 32))];
      for (let e = offset; e + 16 <= offset + size; e += 16) {
        if (bytes.readBigInt64LE(e) === 7n) { // DT_RELA
          bytes.writeBigUInt64LE(0x7fff00000000n, e + 8);
          patched = true;
        }
      }
    }
    if (!patched) throw new Error(`${source}: no relocation table in its dynamic section`);
  } else if (kind === 'refused') {
    if (elf) bytes[8] = 0x7f;
    else bytes.writeUInt16LE(0, peAt + 24);
  } else {
    throw new Error(`unknown kind of damage: ${kind}`);
  }
  fs.writeFileSync(dest, bytes);
  return dest;
}

// Puts `bytes` in the package folder `pkg` as its prebuilt file for
// `target`, with its digests in prebuilds/digests.json as the package ships
// them (the file may be damaged afterwards: the digests stay the good ones).
function shipPrebuilt(pkg, target, bytes) {
  const file = path.join(pkg, 'prebuilds', target, 'tessavo-addon.node');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  const digests = path.join(pkg, 'prebuilds', 'digests.json');
  const files = fs.existsSync(digests) ? JSON.parse(fs.readFileSync(digests, 'utf8')).files : {};
  files[target] = { sha256: crypto.createHash('sha256').update(bytes).digest('hex'), size: bytes.length,
    ...(zlib.crc32 ? { crc32: zlib.crc32(bytes) } : {}) };
  fs.writeFileSync(digests, JSON.stringify({ files }));
  return file;
}

module.exports = { damagedCopy, shipPrebuilt };
