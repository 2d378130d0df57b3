'use strict';
// Module files with a faked values room, in the file's own format (ELF, PE,
// Mach-O or WebAssembly), for the tests of the one reader of a room (findRoom in
// lib/settings/builtin-room.js), and the reader it replaced as their control.
//
//   scannedRoom(image)        -> the room as the old reader found it: the one
//                                place of its magic in the file's bytes, or
//                                null where there is none or more than one
//   machoWith(room)           -> a made-up Mach-O module file holding `room`
//   fakes(image, otherRoom)   -> [{ what, bytes, refused, scan }]: copies of a
//                                module file's bytes, each with the reason the
//                                reader must refuse it for, and what the old
//                                scan made of it: 'decoy' (it took `otherRoom`
//                                for the module's room), 'own' (the module's
//                                room, in a file whose tables are wrong) or
//                                'refused'
const { MAGIC, SIZE, SECTIONS, AT, checksum, findRoom } = require('../../../lib/settings/builtin-room');

function scannedRoom(image) {
  const at = image.indexOf(MAGIC);
  if (at < 0 || image.indexOf(MAGIC, at + 1) >= 0 || at + SIZE > image.length) return null;
  return image.subarray(at, at + SIZE);
}

const kindOf = (image) => {
  if (image.readUInt32BE(0) === 0x7f454c46) return 'elf';
  if (image[0] === 0x4d && image[1] === 0x5a) return 'pe';
  if (image.readUInt32LE(0) === 0xfeedfacf) return 'macho';
  return 'wasm';
};

// A made-up 64-bit Mach-O bundle for x64 (no Mach-O file is built here): its
// header, one segment __TEXT with two sections, some code bytes in __text
// and `room` in the room's section, as a build from source on macOS lays it
// out.
function machoWith(room) {
  const code = Buffer.alloc(4096, 0xcc);
  const commandSize = 72 + 2 * 80;
  const dataAt = 4096;
  const bytes = Buffer.alloc(dataAt + code.length + room.length);
  bytes.writeUInt32LE(0xfeedfacf, 0);
  bytes.writeUInt32LE(0x01000007, 4); // x86_64
  bytes.writeUInt32LE(8, 12); // MH_BUNDLE
  bytes.writeUInt32LE(1, 16);
  bytes.writeUInt32LE(commandSize, 20);
  const seg = 32;
  bytes.writeUInt32LE(0x19, seg);
  bytes.writeUInt32LE(commandSize, seg + 4);
  bytes.write(SECTIONS.macho[0], seg + 8, 'latin1');
  bytes.writeBigUInt64LE(BigInt(bytes.length), seg + 32);
  bytes.writeBigUInt64LE(BigInt(bytes.length), seg + 48);
  bytes.writeUInt32LE(2, seg + 64);
  for (const [i, [name, at, size]] of [['__text', dataAt, code.length],
    [SECTIONS.macho[1], dataAt + code.length, room.length]].entries()) {
    const s = seg + 72 + i * 80;
    bytes.write(name, s, 'latin1');
    bytes.write(SECTIONS.macho[0], s + 16, 'latin1');
    bytes.writeBigUInt64LE(BigInt(at), s + 32);
    bytes.writeBigUInt64LE(BigInt(size), s + 40);
    bytes.writeUInt32LE(at, s + 48);
  }
  code.copy(bytes, dataAt);
  room.copy(bytes, dataAt + code.length);
  return bytes;
}

// The table entry of the room's section: where its size and its offset in
// the file are written (little-endian files only, as every target's is).
function sectionEntry(image, kind, roomAt) {
  if (kind === 'elf') {
    const wide = image[4] === 2;
    const shoff = wide ? Number(image.readBigUInt64LE(40)) : image.readUInt32LE(32);
    const [shentsize, shnum] = wide ? [image.readUInt16LE(58), image.readUInt16LE(60)]
      : [image.readUInt16LE(46), image.readUInt16LE(48)];
    for (let i = 0; i < shnum; i++) {
      const base = shoff + i * shentsize;
      const [offsetAt, sizeAt] = wide ? [base + 24, base + 32] : [base + 16, base + 20];
      const offset = wide ? Number(image.readBigUInt64LE(offsetAt)) : image.readUInt32LE(offsetAt);
      if (offset === roomAt) return { offsetAt, sizeAt, wide };
    }
  } else if (kind === 'pe') {
    const peAt = image.readUInt32LE(0x3c);
    const tableAt = peAt + 24 + image.readUInt16LE(peAt + 20);
    for (let i = 0; i < image.readUInt16LE(peAt + 6); i++) {
      const at = tableAt + i * 40;
      if (image.readUInt32LE(at + 20) === roomAt) return { offsetAt: at + 20, sizeAt: at + 8, wide: false };
    }
  } else if (kind === 'macho') {
    for (let i = 0; i < 2; i++) {
      const s = 32 + 72 + i * 80;
      if (image.readUInt32LE(s + 48) === roomAt) return { offsetAt: s + 48, sizeAt: s + 40, wide: true };
    }
  }
  throw new Error('the room\'s section is not in the section table');
}

const writeWord = (bytes, at, value, wide) => (wide ? bytes.writeBigUInt64LE(BigInt(value), at)
  : bytes.writeUInt32LE(value, at));

function fakes(image, otherRoom) {
  const kind = kindOf(image);
  const at = findRoom(image);
  const name = { pe: SECTIONS.pe, macho: SECTIONS.macho[1] }[kind] || SECTIONS.wasm;
  // The room's magic changed by one byte and its checksum made good again
  // (which the module refuses to run on: it holds its room to the magic).
  const unmarked = () => {
    const bytes = Buffer.from(image);
    const room = bytes.subarray(at, at + SIZE);
    room[AT.magic + 1] ^= 0x20;
    room.writeUInt32LE(checksum(room), AT.checksum);
    return bytes;
  };
  // Every place the section's name is written (ELF: in the names of the
  // sections; PE: in the section table; WebAssembly: the export) renamed.
  const renamed = (bytes) => {
    for (let i = bytes.indexOf(name); i >= 0; i = bytes.indexOf(name, i + 1)) bytes[i + name.length - 1] ^= 0x20;
    return bytes;
  };
  // Bytes after the end of the file; in a WebAssembly module, a custom
  // section of its own (any other bytes there would make no module at all).
  const after = (bytes, room) => {
    if (kind !== 'wasm') return Buffer.concat([bytes, room]);
    const body = Buffer.concat([Buffer.from([5]), Buffer.from('decoy'), room]);
    return Buffer.concat([bytes, Buffer.from([0, 0x80 | (body.length & 0x7f), body.length >> 7]), body]);
  };
  const list = [
    { what: 'the room unmarked and another one after the end of the file',
      bytes: after(unmarked(), otherRoom), refused: /^the module file holds a values room outside its values room section \(.+\)$/,
      scan: 'decoy' },
    { what: 'another room after the end of the file', bytes: after(image, otherRoom),
      refused: /^the module file holds more than one values room$/, scan: 'refused' },
    { what: 'another room inside the file, over bytes of its code', bytes: (() => {
      const bytes = Buffer.from(image);
      otherRoom.copy(bytes, at > SIZE * 2 ? at - SIZE * 2 : at + SIZE * 2);
      return bytes;
    })(), refused: /^the module file holds more than one values room$/, scan: 'refused' },
    { what: 'the section renamed, the room unmarked and another one after the end of the file',
      bytes: after(renamed(unmarked()), otherRoom),
      refused: /holds no values room section: (it has no section|it exports no global)/, scan: 'decoy' },
  ];
  if (kind !== 'wasm') {
    const entry = sectionEntry(image, kind, at);
    const shorter = Buffer.from(image);
    writeWord(shorter, entry.sizeAt, SIZE - 8, entry.wide);
    list.push({ what: 'the section\'s size in the table 8 bytes less', bytes: shorter,
      refused: new RegExp(`values room section \\(.+\\) has ${SIZE - 8} bytes, not ${SIZE}$`), scan: 'own' });
  }
  if (kind === 'elf' || kind === 'macho') {
    // The section table pointing at another room after the end, the
    // section's address unchanged: the loader still maps the unmarked room
    // there, which the code reads.
    const bytes = Buffer.concat([unmarked(), otherRoom]);
    const entry = sectionEntry(image, kind, at);
    if (kind === 'macho') bytes.writeUInt32LE(image.length, entry.offsetAt);
    else writeWord(bytes, entry.offsetAt, image.length, entry.wide);
    list.push({ what: 'the section table pointing at another room after the end of the file', bytes,
      refused: /does not lie where (a loaded|its) segment maps its address from$/, scan: 'decoy' });
  }
  return list;
}

// A package folder whose prebuilt file for `target` is `bytes`, shipped with
// their digest, as the sealer of copies (lib/settings/sealed-module.js) takes it.
function packageWith(dir, target, bytes) {
  const crypto = require('node:crypto');
  const fs = require('node:fs');
  const path = require('node:path');
  const { moduleFileName } = require('../../../lib/package-files');
  fs.mkdirSync(path.join(dir, 'prebuilds', target), { recursive: true });
  fs.writeFileSync(path.join(dir, 'prebuilds', target, moduleFileName(target)), bytes);
  const digest = { size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') };
  fs.writeFileSync(path.join(dir, 'prebuilds', 'digests.json'), JSON.stringify({ files: { [target]: digest } }));
  return dir;
}

module.exports = { scannedRoom, fakes, packageWith, machoWith };
