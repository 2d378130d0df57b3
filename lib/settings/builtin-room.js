'use strict';
// The values room of a module file: the one fixed-size record in the
// module's data that holds its seed, its four sealed constants, its public
// key and its two sign-key offsets (the layout is described, and checked at
// run time, in addon/room/builtin_room.h). A module made without a compiler is a
// copy of a prebuilt file whose room holds other values; the room also lets a
// module file for another processor be checked where it cannot be loaded.
//
//   makeRoom(values)          -> the room's bytes for { cipherSeed, sealed:
//                                { play, score, chatroom, xd }, publicKeyPem,
//                                signKeyOffsets }
//   findRoom(image)           -> where the room starts in a module file's bytes
//   readRoom(image)           -> the values of the file's room (sealed texts as
//                                they are), after the module's own checks; a
//                                room by itself (makeRoom's bytes) reads too
//   withRoom(image, room)     -> a copy of the file's bytes with that room
// Faults are RoomErrors whose message names the field, never a value.
//
// The room is found only through the file's own tables: the module keeps it
// in a section of its own (SECTIONS, as addon/room/builtin_room.h names them), and
// every reader and writer of a module file's room goes through findRoom. A
// file whose section is missing, has another size or holds no room is
// refused, and so is one with the room's magic anywhere else: a second room,
// which a reader would take in place of the one the code reads.

const { sectionPlace } = require('../trust/module-file');

const SIZE = 1256;
const VERSION = 1;
const MAGIC = Buffer.from([0x89, ...Buffer.from('TESSAVO-ROOM', 'latin1'), 0x0d, 0x0a, 0x1a]);
// The layout of addon/room/builtin_room.h (tests/node/room-build.test.js holds the
// two equal field by field).
const AT = {
  magic: 0, version: 16, size: 18, checksum: 20, seedLength: 24, playLength: 25, scoreLength: 26,
  chatroomLength: 27, xdLength: 28, offsets: 29, pemLength: 32, seed: 36, play: 68, score: 176, chatroom: 284,
  xd: 392, pem: 456,
};
// The room's section, by kind of module file (addon/room/builtin_room.h; the
// WebAssembly build's is the data segment at the address it exports).
const SECTIONS = { elf: '.tessavo_room', pe: '.tsvroom', macho: ['__TEXT', '__tessavo_room'], wasm: 'tessavo_room' };
const SEED_SIZE = 32;
const SEALED_SIZE = 108;
const SEALED_XD_SIZE = 64;
const PEM_SIZE = 800;
const PEM_LENGTHS = [271, 450, 624, 799];
const MAX_SIGN_KEY_OFFSET = 15;
const SEALED = [['play', AT.play, AT.playLength, SEALED_SIZE], ['score', AT.score, AT.scoreLength, SEALED_SIZE],
  ['chatroom', AT.chatroom, AT.chatroomLength, SEALED_SIZE], ['xd', AT.xd, AT.xdLength, SEALED_XD_SIZE]];

class RoomError extends Error {}

// FNV-1a, 32 bits, of the room with its checksum field taken as zero.
function checksum(room) {
  let h = 2166136261;
  for (let i = 0; i < SIZE; i++) {
    const b = i >= AT.checksum && i < AT.checksum + 4 ? 0 : room[i];
    h = Math.imul(h ^ b, 16777619) >>> 0;
  }
  return h;
}

// What the module says of a room (addon/room/builtin_room.h), or null.
function roomFault(room) {
  if (!room.subarray(AT.magic, AT.magic + MAGIC.length).equals(MAGIC)) return 'the values room does not start with its magic';
  if (room.readUInt16LE(AT.version) !== VERSION) return 'the values room has another layout version';
  if (room.readUInt16LE(AT.size) !== SIZE) return 'the values room has another size';
  if (room.readUInt32LE(AT.checksum) !== checksum(room)) return 'the values room does not match its checksum';
  if (room[AT.seedLength] !== SEED_SIZE) return 'the seed\'s length is wrong';
  if (SEALED.some(([, , lengthAt, size]) => room[lengthAt] !== size)) return 'a sealed constant\'s length is wrong';
  if (!PEM_LENGTHS.includes(room.readUInt16LE(AT.pemLength))) return 'the public key\'s length is wrong';
  if (room[AT.offsets] >= room[AT.offsets + 1] || room[AT.offsets + 1] > MAX_SIGN_KEY_OFFSET) {
    return 'the sign-key offsets are wrong';
  }
  return null;
}

function put(room, at, size, text, what) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length > size) throw new RoomError(`${what} does not fit its field of the values room`);
  bytes.copy(room, at);
  return bytes.length;
}

function makeRoom({ cipherSeed, sealed, publicKeyPem, signKeyOffsets }) {
  const room = Buffer.alloc(SIZE);
  MAGIC.copy(room, AT.magic);
  room.writeUInt16LE(VERSION, AT.version);
  room.writeUInt16LE(SIZE, AT.size);
  room[AT.seedLength] = put(room, AT.seed, SEED_SIZE, cipherSeed, 'the seed');
  for (const [key, at, lengthAt, size] of SEALED) {
    room[lengthAt] = put(room, at, size, sealed[key], `the sealed ${key} constant`);
  }
  room.writeUInt16LE(put(room, AT.pem, PEM_SIZE, publicKeyPem, 'the public key'), AT.pemLength);
  [room[AT.offsets], room[AT.offsets + 1]] = signKeyOffsets;
  room.writeUInt32LE(checksum(room), AT.checksum);
  const fault = roomFault(room);
  if (fault) throw new RoomError(fault);
  return room;
}

function findRoom(image) {
  const place = sectionPlace(image, SECTIONS);
  if (place.fault === 'not a module file') throw new RoomError('the module file holds no values room');
  if (place.fault) throw new RoomError(`the module file holds no values room section: ${place.fault}`);
  const { offset: at, size, name } = place;
  if (size !== SIZE) throw new RoomError(`the module file's values room section (${name}) has ${size} bytes, not ${SIZE}`);
  const marked = image.subarray(at, at + MAGIC.length).equals(MAGIC);
  for (let i = image.indexOf(MAGIC); i >= 0; i = image.indexOf(MAGIC, i + 1)) {
    if (i === at) continue;
    throw new RoomError(marked ? 'the module file holds more than one values room'
      : `the module file holds a values room outside its values room section (${name})`);
  }
  // The module says the same of its own room.
  if (!marked) throw new RoomError('the values room does not start with its magic');
  return at;
}

// A room by itself, as makeRoom gives it: no module file has its magic first.
const isRoom = (bytes) => bytes.length === SIZE && bytes.subarray(0, MAGIC.length).equals(MAGIC);

function readRoom(image) {
  const at = isRoom(image) ? 0 : findRoom(image);
  const room = image.subarray(at, at + SIZE);
  const fault = roomFault(room);
  if (fault) throw new RoomError(fault);
  const text = (from, length) => room.toString('latin1', from, from + length);
  return {
    cipherSeed: text(AT.seed, SEED_SIZE),
    sealed: Object.fromEntries(SEALED.map(([key, from, lengthAt]) => [key, text(from, room[lengthAt])])),
    publicKeyPem: room.toString('utf8', AT.pem, AT.pem + room.readUInt16LE(AT.pemLength)),
    signKeyOffsets: [room[AT.offsets], room[AT.offsets + 1]],
  };
}

// The checksum of a PE file's optional header: its 16-bit words summed with
// end-around carry, the checksum field left out, plus the file's length.
function peChecksum(file, at) {
  let sum = 0;
  for (let i = 0; i < file.length; i += 2) {
    if (i === at || i === at + 2) continue;
    sum += i + 1 < file.length ? file.readUInt16LE(i) : file[i];
    sum = (sum & 0xffff) + (sum >>> 16);
  }
  sum = (sum & 0xffff) + (sum >>> 16);
  return (sum + file.length) >>> 0;
}

// A copy of a module file with `room` in place of its own. A PE file whose
// header carries a checksum (the linker writes one) gets the copy's, so the
// copy is the file a build with those values writes.
function withRoom(image, room) {
  const at = findRoom(image);
  const copy = Buffer.from(image);
  room.copy(copy, at);
  if (copy.length >= 64 && copy[0] === 0x4d && copy[1] === 0x5a) {
    const checksumAt = copy.readUInt32LE(0x3c) + 24 + 64;
    if (checksumAt + 4 <= copy.length && copy.readUInt32LE(checksumAt) !== 0) {
      copy.writeUInt32LE(peChecksum(copy, checksumAt), checksumAt);
    }
  }
  return copy;
}

module.exports = {
  makeRoom, findRoom, readRoom, withRoom, roomFault, checksum, RoomError,
  SECTIONS, SIZE, VERSION, MAGIC, AT, SEED_SIZE, SEALED_SIZE, SEALED_XD_SIZE, PEM_SIZE, PEM_LENGTHS, MAX_SIGN_KEY_OFFSET,
};
