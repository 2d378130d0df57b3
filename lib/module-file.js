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
// (The program interpreter of the running executable, which tells a musl
// system, is read by lib/trust.js.)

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

module.exports = { moduleFileFault, moduleFileTarget };
