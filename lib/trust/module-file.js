'use strict';
// A cheap look at a module file before it is loaded: is it a shared library
// for this system and processor, and does the file hold every part its
// headers declare? A file cut short (an interrupted copy) can otherwise end
// the whole process with a bus error when the loader maps the missing pages,
// and a file for another processor is reported by the system loader as
// "cannot open shared object file", which sends one looking for a missing file.
//
//   moduleFileFault(file)  -> null when nothing is wrong that a look can tell
//                             (or the file cannot be opened here to look),
//                             else one line saying what is wrong
//
// ELF (Linux and the other Unix systems) and PE (Windows) files are read in
// full detail: the header, the program and section header tables, and every
// segment and section with bytes in the file. Mach-O files are only told
// apart from the others. A WebAssembly module (the wasm32-wasi build, which
// serves every host) is read section by section: each must end inside the
// file, and the last at its end.
//
//   sectionPlace(bytes, names) -> where a module file's bytes hold the section
//                             `names` gives for its kind (lib/settings/builtin-room.js
//                             has the names of the values room's), found
//                             through the file's own tables: { offset, size,
//                             name }, or { fault } saying why there is none
// (The program interpreter of the running executable, which tells a musl
// system, is read by lib/trust/trust.js.)

const fs = require('node:fs');

// ELF e_machine and PE Machine values, by Node's name of the processor.
const ELF_MACHINES = {
  x64: 62, arm64: 183, ia32: 3, arm: 40, riscv64: 243, ppc64: 21, s390x: 22, loong64: 258, mips: 8, mipsel: 8,
};
const PE_MACHINES = { x64: 0x8664, arm64: 0xaa64, ia32: 0x14c, arm: 0x1c4 };
const SYSTEMS = { linux: 'Linux', win32: 'Windows', darwin: 'macOS', freebsd: 'FreeBSD', openbsd: 'OpenBSD',
  sunos: 'SunOS', aix: 'AIX', android: 'Android' };
const ELF_SYSTEMS = new Set(['linux', 'freebsd', 'openbsd', 'sunos', 'android', 'netbsd']);

const systemName = (platform) => SYSTEMS[platform] || platform;
const archOf = (table, value) => Object.keys(table).find((k) => table[k] === value);

// Reads `length` bytes at `offset` (fewer at the end of the file) of `fd`,
// a file descriptor or the file's bytes themselves.
function readAt(fd, offset, length) {
  if (Buffer.isBuffer(fd)) return fd.subarray(offset, offset + length);
  const buf = Buffer.alloc(length);
  const n = fs.readSync(fd, buf, 0, length, offset);
  return buf.subarray(0, n);
}

// A reader of little- or big-endian whole numbers from a buffer; 64-bit ones
// come back as plain numbers, or Infinity beyond what a number holds exactly.
function numbers(buf, little) {
  const u16 = (at) => (little ? buf.readUInt16LE(at) : buf.readUInt16BE(at));
  const u32 = (at) => (little ? buf.readUInt32LE(at) : buf.readUInt32BE(at));
  const u64 = (at) => {
    const v = little ? buf.readBigUInt64LE(at) : buf.readBigUInt64BE(at);
    return v > BigInt(Number.MAX_SAFE_INTEGER) ? Infinity : Number(v);
  };
  return { u16, u32, u64 };
}

const cutShort = (what, end, size) => `the file is cut short: its ${what} ends at byte ${end}, `
  + `but the file has only ${size} bytes`;

// The running system and processor, as this reader names them.
function here(host) {
  return `${systemName(host.platform)} ${host.arch}`;
}

function elfFault(fd, size, host) {
  const ident = readAt(fd, 0, 64);
  if (ident.length < 52) return cutShort('ELF header', 52, size);
  const wide = ident[4] === 2;
  if (ident[4] !== 1 && !wide) return `not a usable ELF file: unknown class ${ident[4]}`;
  if (ident[5] !== 1 && ident[5] !== 2) return `not a usable ELF file: unknown byte order ${ident[5]}`;
  if (wide && ident.length < 64) return cutShort('ELF header', 64, size);
  const n = numbers(ident, ident[5] === 1);
  const type = n.u16(16);
  const machine = n.u16(18);
  if (!ELF_SYSTEMS.has(host.platform)) return `a file for Linux or another ELF system, not for ${here(host)}`;
  if (ELF_MACHINES[host.arch] !== machine) {
    const arch = archOf(ELF_MACHINES, machine);
    return `a file for another processor (${arch || `ELF machine ${machine}`}), not for ${host.arch}`;
  }
  if ((wide ? 64 : 32) !== (host.arch.endsWith('64') || host.arch === 's390x' ? 64 : 32)) {
    return `a ${wide ? 64 : 32}-bit file, not for this ${host.arch} process`;
  }
  if (type !== 3) return `not a shared library (ELF file type ${type})`;
  const [phoff, shoff] = wide ? [n.u64(32), n.u64(40)] : [n.u32(28), n.u32(32)];
  const at = wide ? 54 : 42;
  const [phentsize, phnum, shentsize] = [n.u16(at), n.u16(at + 2), n.u16(at + 4)];
  let shnum = n.u16(at + 6);

  // The program headers: the table, and each segment's bytes in the file.
  if (phnum > 0) {
    if (phentsize < (wide ? 56 : 32)) return `not a usable ELF file: program headers of ${phentsize} bytes`;
    const end = phoff + phnum * phentsize;
    if (end > size) return cutShort('program header table', end, size);
    const table = readAt(fd, phoff, phnum * phentsize);
    const t = numbers(table, ident[5] === 1);
    for (let i = 0; i < phnum; i++) {
      const base = i * phentsize;
      const [offset, filesz] = wide ? [t.u64(base + 8), t.u64(base + 32)] : [t.u32(base + 4), t.u32(base + 16)];
      if (filesz > 0 && offset + filesz > size) return cutShort(`segment ${i}`, offset + filesz, size);
    }
  }

  // The section headers: the table, and each section's bytes in the file
  // (a NOBITS section, such as .bss, has none).
  if (shoff > 0) {
    if (shentsize < (wide ? 64 : 40)) return `not a usable ELF file: section headers of ${shentsize} bytes`;
    if (shoff + shentsize > size) return cutShort('section header table', shoff + shentsize, size);
    if (shnum === 0) {
      // More sections than the header's field holds: the count is the first
      // entry's size.
      const first = numbers(readAt(fd, shoff, shentsize), ident[5] === 1);
      shnum = wide ? first.u64(32) : first.u32(20);
      if (!Number.isFinite(shnum) || shnum > size / shentsize) return cutShort('section header table', Infinity, size);
    }
    const end = shoff + shnum * shentsize;
    if (end > size) return cutShort('section header table', end, size);
    const table = readAt(fd, shoff, shnum * shentsize);
    const t = numbers(table, ident[5] === 1);
    for (let i = 0; i < shnum; i++) {
      const base = i * shentsize;
      const type = t.u32(base + 4);
      if (type === 0 || type === 8) continue;
      const [offset, length] = wide ? [t.u64(base + 24), t.u64(base + 32)] : [t.u32(base + 16), t.u32(base + 20)];
      if (length > 0 && offset + length > size) return cutShort(`section ${i}`, offset + length, size);
    }
  }
  return null;
}

function peFault(fd, size, host) {
  const dos = readAt(fd, 0, 64);
  if (dos.length < 64) return cutShort('DOS header', 64, size);
  const peAt = dos.readUInt32LE(0x3c);
  const coff = readAt(fd, peAt, 24);
  if (coff.length < 24) return cutShort('PE header', peAt + 24, size);
  if (coff.readUInt32LE(0) !== 0x00004550) return 'not a usable PE file: no PE signature where its DOS header points';
  const machine = coff.readUInt16LE(4);
  const sections = coff.readUInt16LE(6);
  const optionalSize = coff.readUInt16LE(20);
  const characteristics = coff.readUInt16LE(22);
  if (host.platform !== 'win32') return `a file for Windows, not for ${here(host)}`;
  if (PE_MACHINES[host.arch] !== machine) {
    const arch = archOf(PE_MACHINES, machine);
    return `a file for another processor (${arch || `PE machine 0x${machine.toString(16)}`}), not for ${host.arch}`;
  }
  if (!(characteristics & 0x2000)) return 'not a DLL (a PE file without the DLL mark)';
  const tableAt = peAt + 24 + optionalSize;
  if (optionalSize < 2 || peAt + 26 > size) return cutShort('optional header', peAt + 26, size);
  const end = tableAt + sections * 40;
  if (end > size) return cutShort('section table', end, size);
  const table = readAt(fd, tableAt, sections * 40);
  for (let i = 0; i < sections; i++) {
    const rawSize = table.readUInt32LE(i * 40 + 16);
    const rawAt = table.readUInt32LE(i * 40 + 20);
    if (rawSize > 0 && rawAt + rawSize > size) return cutShort(`section ${i}`, rawAt + rawSize, size);
  }
  return null;
}

// Reads an unsigned LEB128 number at `at`: [value, next offset], or null
// where it runs past the buffer or past 32 bits.
function leb128(buf, at) {
  let value = 0;
  for (let shift = 0; shift < 35; shift += 7) {
    if (at >= buf.length) return null;
    const byte = buf[at++];
    value += (byte & 0x7f) * 2 ** shift;
    if (!(byte & 0x80)) return value <= 0xffffffff ? [value, at] : null;
  }
  return null;
}

function wasmFault(fd, size) {
  const head = readAt(fd, 0, 8);
  if (head.length < 8) return cutShort('WebAssembly header', 8, size);
  if (head.readUInt32LE(4) !== 1) return `not a usable WebAssembly module: version ${head.readUInt32LE(4)}`;
  let at = 8;
  while (at < size) {
    const field = readAt(fd, at + 1, 5);
    const length = leb128(field, 0);
    if (!length) return cutShort(`section header at byte ${at}`, at + 1 + field.length + 1, size);
    const end = at + 1 + length[1] + length[0];
    if (end > size) return cutShort(`section at byte ${at}`, end, size);
    at = end;
  }
  return null;
}

const MACHO = new Set([0xfeedface, 0xfeedfacf, 0xcefaedfe, 0xcffaedfe, 0xcafebabe, 0xbebafeca]);

// `host` is { platform, arch } of the process that would load the file;
// `bytes`, where given, are the file's bytes, already read.
function moduleFileFault(file, host = { platform: process.platform, arch: process.arch }, bytes = undefined) {
  let fd = bytes;
  if (!bytes) {
    try {
      fd = fs.openSync(file, 'r');
    } catch (err) {
      // A file this process cannot open for reading may still be one the
      // system loader can map (an app shell serves files inside its archive
      // through its own loader): the loader then says what is wrong, if anything.
      return err.code === 'ENOENT' ? 'no such file' : null;
    }
  }
  try {
    const stat = bytes ? null : fs.fstatSync(fd);
    if (stat && !stat.isFile()) return 'not a file';
    const size = bytes ? bytes.length : stat.size;
    const head = readAt(fd, 0, 4);
    if (head.length === 0) return 'the file is empty';
    if (head.length === 4 && head.readUInt32BE(0) === 0x7f454c46) return elfFault(fd, size, host);
    if (head.length >= 2 && head[0] === 0x4d && head[1] === 0x5a) return peFault(fd, size, host);
    if (head.length === 4 && head.readUInt32BE(0) === 0x0061736d) return wasmFault(fd, size);
    if (head.length === 4 && MACHO.has(head.readUInt32BE(0))) {
      return host.platform === 'darwin' ? null : `a file for macOS, not for ${here(host)}`;
    }
    return 'not a module file: neither an ELF, a PE, a Mach-O file nor a WebAssembly module';
  } catch (err) {
    return `cannot read it: ${err.code || err.message}`;
  } finally {
    if (!bytes) fs.closeSync(fd);
  }
}

// The platform and processor a module file was made for, from its ELF or PE
// header: { platform, arch }, or null when the file is neither or names a
// processor not known here. ELF files count as Linux files.
function moduleFileTarget(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch {
    return null;
  }
  try {
    const head = readAt(fd, 0, 64);
    if (head.length >= 20 && head.readUInt32BE(0) === 0x7f454c46) {
      const machine = numbers(head, head[5] === 1).u16(18);
      const arch = archOf(ELF_MACHINES, machine);
      return arch ? { platform: 'linux', arch } : null;
    }
    if (head.length >= 64 && head[0] === 0x4d && head[1] === 0x5a) {
      const coff = readAt(fd, head.readUInt32LE(0x3c), 6);
      if (coff.length < 6 || coff.readUInt32LE(0) !== 0x00004550) return null;
      const arch = archOf(PE_MACHINES, coff.readUInt16LE(4));
      return arch ? { platform: 'win32', arch } : null;
    }
    return null;
  } catch {
    return null;
  } finally {
    fs.closeSync(fd);
  }
}

// ---------------------------------------------------------------------------
// One section of a module file, by its name in the file's tables
// ---------------------------------------------------------------------------

class PlaceFault extends Error {}
const nameAt = (buf, at, size) => {
  const raw = buf.subarray(at, at + size);
  const end = raw.indexOf(0);
  return raw.toString('latin1', 0, end < 0 ? raw.length : end);
};
const fault = (text) => {
  throw new PlaceFault(text);
};

// The section `name` of an ELF file: it must be named once in the section
// table, have bytes in the file, and lie inside a loaded segment at the place
// the segment maps its address from, so that the bytes a tool reads there
// are the bytes the loader puts where the code reads.
function elfSection(buf, name) {
  const wide = buf[4] === 2;
  const n = numbers(buf, buf[5] === 1);
  const [phoff, shoff] = wide ? [n.u64(32), n.u64(40)] : [n.u32(28), n.u32(32)];
  const at = wide ? 54 : 42;
  const [phentsize, phnum, shentsize] = [n.u16(at), n.u16(at + 2), n.u16(at + 4)];
  let [shnum, shstrndx] = [n.u16(at + 6), n.u16(at + 8)];
  if (!shoff || !Number.isFinite(shoff) || shentsize < (wide ? 64 : 40)) fault('the file has no section table');
  const header = (i) => {
    const base = shoff + i * shentsize;
    return wide
      ? { name: n.u32(base), type: n.u32(base + 4), addr: n.u64(base + 16), offset: n.u64(base + 24),
        size: n.u64(base + 32), link: n.u32(base + 40) }
      : { name: n.u32(base), type: n.u32(base + 4), addr: n.u32(base + 12), offset: n.u32(base + 16),
        size: n.u32(base + 20), link: n.u32(base + 24) };
  };
  if (shnum === 0) shnum = wide ? n.u64(shoff + 32) : n.u32(shoff + 20);
  if (shstrndx === 0xffff) shstrndx = header(0).link;
  if (!Number.isFinite(shnum) || shoff + shnum * shentsize > buf.length) fault('its section table is cut short');
  if (shstrndx >= shnum) fault('its section names are not in the file');
  const names = header(shstrndx);
  if (names.offset + names.size > buf.length) fault('its section names are not in the file');
  const found = [];
  for (let i = 0; i < shnum; i++) {
    const h = header(i);
    if (h.name < names.size && nameAt(buf, names.offset + h.name, names.size - h.name) === name) found.push(h);
  }
  if (found.length === 0) fault(`it has no section ${name}`);
  if (found.length > 1) fault(`it has ${found.length} sections named ${name}`);
  const [h] = found;
  if (h.type !== 1) fault(`its section ${name} has no bytes in the file`);
  if (h.offset + h.size > buf.length) fault(`its section ${name} ends past the file's end`);
  for (let i = 0; i < phnum && phentsize >= (wide ? 56 : 32); i++) {
    const base = phoff + i * phentsize;
    const p = wide
      ? { type: n.u32(base), offset: n.u64(base + 8), vaddr: n.u64(base + 16), filesz: n.u64(base + 32) }
      : { type: n.u32(base), offset: n.u32(base + 4), vaddr: n.u32(base + 8), filesz: n.u32(base + 16) };
    if (p.type === 1 && h.addr >= p.vaddr && h.addr + h.size <= p.vaddr + p.filesz
      && p.offset + (h.addr - p.vaddr) === h.offset) {
      return { offset: h.offset, size: h.size, name };
    }
  }
  return fault(`its section ${name} does not lie where a loaded segment maps its address from`);
}

// The section `name` of a PE file (the loader maps each section's bytes at
// its address): named once, its bytes in the file. Its size is the size in
// memory; the bytes in the file are that many rounded up to the file's
// alignment.
function peSection(buf, name) {
  const peAt = buf.readUInt32LE(0x3c);
  if (buf.readUInt32LE(peAt) !== 0x00004550) fault('no PE signature where its DOS header points');
  const sections = buf.readUInt16LE(peAt + 6);
  const tableAt = peAt + 24 + buf.readUInt16LE(peAt + 20);
  if (tableAt + sections * 40 > buf.length) fault('its section table is cut short');
  const found = [];
  for (let i = 0; i < sections; i++) {
    const at = tableAt + i * 40;
    if (nameAt(buf, at, 8) === name) {
      found.push({ size: buf.readUInt32LE(at + 8), rawSize: buf.readUInt32LE(at + 16), offset: buf.readUInt32LE(at + 20) });
    }
  }
  if (found.length === 0) fault(`it has no section ${name}`);
  if (found.length > 1) fault(`it has ${found.length} sections named ${name}`);
  const [h] = found;
  if (h.rawSize < h.size) fault(`its section ${name} has fewer bytes in the file than in memory`);
  if (h.offset + h.size > buf.length) fault(`its section ${name} ends past the file's end`);
  return { offset: h.offset, size: h.size, name };
}

// The section `segment`,`section` of a thin little-endian Mach-O file,
// named once among its segments' sections, inside its segment at the place
// the segment maps its address from.
function machoSection(buf, [segment, section]) {
  const wide = buf.readUInt32LE(0) === 0xfeedfacf;
  if (!wide && buf.readUInt32LE(0) !== 0xfeedface) fault('only a single-architecture little-endian Mach-O file is read');
  const ncmds = buf.readUInt32LE(16);
  const found = [];
  let at = wide ? 32 : 28;
  for (let i = 0; i < ncmds; i++) {
    const [cmd, size] = [buf.readUInt32LE(at), buf.readUInt32LE(at + 4)];
    if (size < 8) fault('a load command has no size');
    if (cmd === (wide ? 0x19 : 0x1)) {
      const word = (o) => (wide ? Number(buf.readBigUInt64LE(o)) : buf.readUInt32LE(o));
      // Where the segment's bytes come from in the file, and go in memory.
      const [vmaddr, fileoff, filesize] = wide ? [word(at + 24), word(at + 40), word(at + 48)]
        : [word(at + 24), word(at + 32), word(at + 36)];
      const nsects = buf.readUInt32LE(at + (wide ? 64 : 48));
      for (let j = 0; j < nsects; j++) {
        const s = at + (wide ? 72 + j * 80 : 56 + j * 68);
        if (nameAt(buf, s, 16) !== section || nameAt(buf, s + 16, 16) !== segment) continue;
        const [addr, size] = wide ? [word(s + 32), word(s + 40)] : [word(s + 32), word(s + 36)];
        const offset = buf.readUInt32LE(s + (wide ? 48 : 40));
        const mapped = addr >= vmaddr && offset >= fileoff && addr - vmaddr === offset - fileoff
          && offset + size <= fileoff + filesize;
        found.push({ size, offset, mapped });
      }
    }
    at += size;
  }
  const full = `${segment},${section}`;
  if (found.length === 0) fault(`it has no section ${full}`);
  if (found.length > 1) fault(`it has ${found.length} sections named ${full}`);
  const [h] = found;
  if (h.offset + h.size > buf.length) fault(`its section ${full} ends past the file's end`);
  if (!h.mapped) fault(`its section ${full} does not lie where its segment maps its address from`);
  return { offset: h.offset, size: h.size, name: full };
}

// A signed LEB128 number of at most 32 bits at `at`: [value, next offset].
function sleb128(buf, at) {
  let value = 0;
  for (let shift = 0; shift < 35; shift += 7) {
    if (at >= buf.length) fault('a number runs past the file\'s end');
    const byte = buf[at++];
    value += (byte & 0x7f) * 2 ** shift;
    if (!(byte & 0x80)) return [byte & 0x40 ? value - 2 ** (shift + 7) : value, at];
  }
  return fault('a number is longer than 32 bits');
}

function uleb(buf, at) {
  const r = leb128(buf, at);
  return r || fault('a number runs past the file\'s end or past 32 bits');
}

// A constant expression at `at`: [its value (an i32.const's, else null), next offset].
function constantAt(buf, at) {
  const op = buf[at];
  let value = null;
  let next;
  if (op === 0x41) [value, next] = sleb128(buf, at + 1);
  else if (op === 0x42) next = at + 1 + buf.subarray(at + 1, at + 11).findIndex((b) => !(b & 0x80)) + 1;
  else if (op === 0x43) next = at + 5;
  else if (op === 0x44) next = at + 9;
  else if (op === 0x23) [, next] = uleb(buf, at + 1);
  else fault(`an initial value of a kind not read here (0x${(op ?? 0).toString(16)})`);
  if (buf[next] !== 0x0b) fault('an initial value is not one constant');
  return [value, next + 1];
}

// The data segment of a WebAssembly module that starts at the address the
// module exports as the global `name`: that export must be one immutable i32
// global, set to a constant, and exactly one active segment must start there.
function wasmSegment(buf, name) {
  const sections = new Map();
  for (let at = 8; at < buf.length;) {
    const id = buf[at];
    const [length, from] = uleb(buf, at + 1);
    if (from + length > buf.length) fault(`its section at byte ${at} ends past the file's end`);
    if (id !== 0) {
      if (sections.has(id)) fault(`it has two sections of kind ${id}`);
      sections.set(id, [from, from + length]);
    }
    at = from + length;
  }
  const vec = (id) => {
    const place = sections.get(id);
    return place ? uleb(buf, place[0]) : [0, 0];
  };
  const string = (at) => {
    const [length, from] = uleb(buf, at);
    return [buf.toString('utf8', from, from + length), from + length];
  };

  let importedGlobals = 0;
  let [count, at] = vec(2);
  for (let i = 0; i < count; i++) {
    [, at] = string(at);
    [, at] = string(at);
    const kind = buf[at++];
    if (kind === 0) [, at] = uleb(buf, at);
    else if (kind === 1 || kind === 2) {
      if (kind === 1) at++;
      const flags = buf[at++];
      [, at] = uleb(buf, at);
      if (flags & 1) [, at] = uleb(buf, at);
    } else if (kind === 3) {
      importedGlobals++;
      at += 2;
    } else fault(`an import of a kind not read here (${kind})`);
  }

  let global = null;
  [count, at] = vec(7);
  for (let i = 0; i < count; i++) {
    let exported;
    [exported, at] = string(at);
    const kind = buf[at++];
    let index;
    [index, at] = uleb(buf, at);
    if (exported === name) global = kind === 3 ? index : fault(`its export ${name} is not a global`);
  }
  if (global === null) fault(`it exports no global ${name}`);
  if (global < importedGlobals) fault(`its global ${name} is imported`);

  let address = null;
  [count, at] = vec(6);
  for (let i = 0; i < count; i++) {
    const [type, mutable] = [buf[at], buf[at + 1]];
    let value;
    [value, at] = constantAt(buf, at + 2);
    if (i === global - importedGlobals) {
      if (type !== 0x7f || mutable !== 0 || value === null) fault(`its global ${name} is not one constant address`);
      address = value >>> 0;
    }
  }
  if (address === null) fault(`its global ${name} is not defined`);

  const found = [];
  [count, at] = vec(11);
  for (let i = 0; i < count; i++) {
    let flags;
    [flags, at] = uleb(buf, at);
    let start = null;
    if (flags === 2) [, at] = uleb(buf, at);
    if (flags === 0 || flags === 2) [start, at] = constantAt(buf, at);
    else if (flags !== 1) fault(`a data segment of a kind not read here (${flags})`);
    let length;
    [length, at] = uleb(buf, at);
    if (at + length > buf.length) fault(`a data segment ends past the file's end`);
    if (start !== null && start >>> 0 === address) found.push({ offset: at, size: length });
    at += length;
  }
  if (found.length === 0) fault(`no data segment starts at the address of its global ${name}`);
  if (found.length > 1) fault(`${found.length} data segments start at the address of its global ${name}`);
  return { ...found[0], name: `the data segment at ${name}` };
}

// `names`: { elf, pe, macho: [segment, section], wasm: the exported global }.
function sectionPlace(bytes, names) {
  try {
    if (bytes.length >= 64 && bytes.readUInt32BE(0) === 0x7f454c46) return elfSection(bytes, names.elf);
    if (bytes.length >= 64 && bytes[0] === 0x4d && bytes[1] === 0x5a) return peSection(bytes, names.pe);
    if (bytes.length >= 8 && bytes.readUInt32BE(0) === 0x0061736d) return wasmSegment(bytes, names.wasm);
    if (bytes.length >= 28 && MACHO.has(bytes.readUInt32BE(0))) return machoSection(bytes, names.macho);
    return { fault: 'not a module file' };
  } catch (err) {
    if (err instanceof PlaceFault) return { fault: err.message };
    if (err instanceof RangeError) return { fault: 'its headers are cut short' };
    throw err;
  }
}

module.exports = { moduleFileFault, moduleFileTarget, sectionPlace };
