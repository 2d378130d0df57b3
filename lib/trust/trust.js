'use strict';
// How a module file is trusted: for each kind of file, the checks it must
// pass before it is loaded or sealed. Every caller asks this table (the
// package entry, the app's own entry, the install step, `tessavo-addon
// verify`, the sealing of a prebuilt file), so a refusal reads the same
// wherever it is given. The load path takes this file, lib/trust/crc32.js and
// lib/trust/open-module.js alone: the header reader, the WebAssembly loader and
// the sealing code are taken only by the kinds and purposes that need them.
//
// The kinds (KINDS below), each with the record that vouches for its bytes
// and what else it must pass; check(kind, file, options) runs a kind's
// checks and nothing else:
//   prebuilt  the package's prebuilt file for a target, prebuilds/<target>/;
//             its record is the shipped digest (prebuilds/digests.json); where
//             none ships it is looked at by header, and it is not sealed
//   defaults  a build from source with the package's defaults, build/Release;
//             its record is its stamp, which must say the defaults, for this
//             target and this version, and its values room must be the room
//             sealed from config/builtin.json
//   app       an app's module in the app's modules folder; its stamp must be
//             for this target, this version and this app, and, where the
//             settings file is at hand, its room the room sealed from it
//   named     a file named by TESSAVO_ADDON_PATH: in an app's entry, an app's
//             module for that app; in the package entry, bound by its stamp
//             where it has one (as a build with the defaults, for the target
//             the stamp names); its headers are looked at all the same
//   vouched   a file `tessavo-addon verify --module` vouches for, of this or
//             another target: held to its record where one is known (its
//             stamp, else the shipped digest of the prebuilt file it is);
//             verify looks at its headers as its own host would, and checks
//             its values by what the module does
//
// The byte check: a file is read once, its size compared first (a file cut
// short costs no digest), then its digest: on the load path the CRC-32 where
// the record has one (lib/trust/crc32.js, a small WebAssembly module: loading
// node:crypto for the SHA-256 would cost more than all else the loader does),
// else the SHA-256; wherever a file is sealed, copied or vouched for (the
// install step, `build`, `verify`) the SHA-256. The record lies beside the
// file and is written by the same tool, so whoever can rewrite the file can
// rewrite its record: the digest tells the file that was written from one
// damaged or replaced since (a copy cut short or zero-filled, a changed byte,
// another build in its place), and for that the CRC-32 is sound: it finds
// every change of up to 32 adjacent bits and any other with odds of 1 in
// 2^32, and the size is compared too. What a record binds beyond the bytes
// (app, target, version) is compared in full, and the values room byte for
// byte.
//
// The header look (lib/trust/module-file.js: a whole shared library for this
// system and processor) is for a file whose bytes no record vouches for: a
// file whose bytes match its record is the file that was checked when the
// record was made, for the target the record names.

const fs = require('node:fs');
const path = require('node:path');

const { MODULES_FOLDER } = require('../app/app-values');

const ROOT = path.join(__dirname, '..', '..');
const STAMP_FORMAT = 3;
const { WASM_TARGET, moduleFileName, hostTarget, shippedDigests: digestsAt, packageVersion: versionAt }
  = require('../package-files');
// The package's one JSON reader, taken when a file is read.
const readJsonFile = (file) => require('../json-text').readJsonFile(file);
const stampPath = (moduleFile) => `${moduleFile}.stamp.json`;

// The command that makes an app's modules anew for this version of the package.
const REFRESH = 'npx tessavo-addon build --target all';

// The purposes a file is checked for: the load path (a start of the app)
// checks by the cheap digest, the others by the SHA-256.
const CHEAP = new Set(['load']);

// What a failure to read a file was, in words: a file or folder the user
// may not read, or a read-only file system, is named as such.
const DENIED = { EACCES: 'permission denied', EPERM: 'operation not permitted', EROFS: 'a read-only file system' };
const accessFault = (err) => (DENIED[err.code] ? `${err.code}: ${DENIED[err.code]}` : err.code || err.message);

const sha256 = (bytes) => require('node:crypto').createHash('sha256').update(bytes).digest('hex');

// Where the file of each kind lies: the prebuilt file in the package's
// prebuilds/<target>/, an app's module in the current set of the app's
// modules folder (lib/app/app-modules.js writes the sets):
//   <modules folder>/current.json                { "set": "set-<id>" }
//   <modules folder>/set-<id>/<target>/tessavo-addon.node
// (a modules folder without current.json holds the target folders itself).
const prebuiltPath = (target, root = ROOT) => path.join(root, 'prebuilds', target, moduleFileName(target));
const SET_NAME = /^set-[0-9a-z]+-[0-9a-f]+$/;

// The folder that holds the app's module folders, one per target.
function modulesFolder(app, declaration) {
  const named = declaration && typeof declaration.modules === 'string' && declaration.modules.trim()
    ? declaration.modules : MODULES_FOLDER;
  return path.resolve(app, named);
}

// The folder of the current set in the modules folder `folder`.
function currentSet(folder) {
  let pointer = null;
  try {
    pointer = readJsonFile(path.join(folder, 'current.json'));
  } catch {
    // no set yet: the folder itself
  }
  return pointer && typeof pointer.set === 'string' && SET_NAME.test(pointer.set) ? path.join(folder, pointer.set)
    : folder;
}

// The app's module file for `target` (default: the running one).
function appModulePath(app, declaration, target = hostTarget()) {
  return path.join(currentSet(modulesFolder(app, declaration)), target, moduleFileName(target));
}

// The shipped digests of the prebuilt files, by target, of the package in
// `root`; {} where none ship.
const shippedDigests = (root = ROOT) => digestsAt(root);

// The shipped record of the prebuilt file for `target`, or null when the
// package ships none that can be used.
function shippedRecord(target, root = ROOT, digests = shippedDigests(root)) {
  const known = digests[target];
  return known && typeof known.sha256 === 'string' && Number.isInteger(known.size) ? known : null;
}

// The stamp beside `moduleFile`, when it is one of this format, else null.
function readStamp(moduleFile) {
  let stamp;
  try {
    stamp = readJsonFile(stampPath(moduleFile));
  } catch {
    return null;
  }
  const ok = stamp && stamp.stamp === STAMP_FORMAT && typeof stamp.sha256 === 'string'
    && Number.isInteger(stamp.size) && typeof stamp.version === 'string' && typeof stamp.defaults === 'boolean';
  return ok ? stamp : null;
}

// This package's version, which every stamp it makes records.
let ownVersion;
function packageVersion() {
  if (ownVersion === undefined) ownVersion = versionAt(ROOT);
  return ownVersion;
}

// The bytes of `file` when they are the ones `record` ({ size, sha256,
// crc32? }) names, as { bytes }, else { fault } saying why not; `cheap`: by
// the CRC-32 where the record has one.
function checkBytes(file, record, cheap = false) {
  let bytes;
  try {
    const size = fs.statSync(file).size;
    if (size !== record.size) {
      return { fault: `not the file its digest was taken of: ${size} bytes, where ${record.size} were written` };
    }
    bytes = fs.readFileSync(file);
  } catch (err) {
    return { fault: err.code === 'ENOENT' ? 'no such file' : `cannot read it: ${err.code || err.message}` };
  }
  const crc = cheap && Number.isInteger(record.crc32) ? require('./crc32').crc32(bytes) : null;
  const same = crc === null ? sha256(bytes) === record.sha256 : crc === record.crc32;
  return same ? { bytes } : { fault: `not the file its digest was taken of: its ${crc === null ? 'SHA-256' : 'CRC-32'} `
    + 'differs (changed or damaged after it was written)' };
}

// The refusal of a file whose bytes are not those of its record, as every
// caller gives it: the fault and which record said so.
const RECORD_OF = { shipped: 'the package ships its digest', stamp: 'the stamp beside it records its digest' };
const recordFault = (fault, record) => (fault === 'no such file' ? fault : `${fault}; ${RECORD_OF[record]}`);

// The values room of a module file's bytes, or null when it holds none.
function roomBytes(image) {
  const { findRoom, SIZE } = require('../settings/builtin-room');
  try {
    const at = findRoom(image);
    return image.subarray(at, at + SIZE);
  } catch {
    return null;
  }
}

// The room sealed from a settings file's bytes, as { room } or { fault }.
function sealedRoomOf(file, bytes) {
  const { checkSettings, sealRoom } = require('../settings/builtin-settings');
  const { lines, settings } = checkSettings(file, bytes);
  if (!settings) return { fault: lines.filter((l) => !/: warning: /.test(l))[0] || 'its values cannot be sealed' };
  return { room: sealRoom(settings) };
}

// The name an app goes by in its stamps: the name in its package.json, or null.
function appName(app) {
  try {
    const pkg = readJsonFile(path.join(app, 'package.json'));
    return pkg && typeof pkg.name === 'string' ? pkg.name : null;
  } catch {
    return null;
  }
}

// Why a stamped module may not serve, from its stamp alone, or null.
function missingStamp(file) {
  let unreadable = null;
  try {
    fs.closeSync(fs.openSync(stampPath(file), 'r'));
  } catch (err) {
    if (err.code !== 'ENOENT') unreadable = err;
  }
  if (unreadable) return `its stamp ${path.basename(stampPath(file))} cannot be read (${accessFault(unreadable)})`;
  return `no stamp beside it (${path.basename(stampPath(file))}) that binds it to its values and to this version `
    + 'of the package';
}

// The checks of a stamped module (kinds defaults, app and a named file with a
// stamp): { fault } or { bytes, stamp }. With `declaration` (the declaring
// app, lib/app/app-values.js), the module must be stamped for that app and,
// where its settings file is there, hold the room sealed from that file now
// (a settings file that is there but cannot be read or sealed is a refusal:
// only a missing one means "shipped without settings"). Without it, the
// module must be stamped as the package's defaults and hold their room.
function checkStamped(file, { declaration = null, defaultsFile = path.join(ROOT, 'config', 'builtin.json'),
  target = hostTarget(), purpose = 'load' } = {}) {
  if (!fs.existsSync(file)) return { fault: 'no such file' };
  const stamp = readStamp(file);
  if (!stamp) return { fault: missingStamp(file) };
  if (stamp.target !== target) return { fault: `built for ${stamp.target}, not for ${target}` };
  if (stamp.version !== packageVersion()) {
    return { fault: `made by tessavo-addon ${stamp.version}, and this is tessavo-addon ${packageVersion()}: run \`${REFRESH}\`` };
  }
  const { bytes, fault } = checkBytes(file, stamp, CHEAP.has(purpose));
  if (fault) return { fault: recordFault(fault, 'stamp') };
  const pass = { bytes, stamp };
  if (!declaration) {
    const sealed = stamp.defaults && defaultsFile ? sealedRoomOf(defaultsFile, fs.readFileSync(defaultsFile)) : {};
    const room = roomBytes(bytes);
    if (!sealed.room || !room || !room.equals(sealed.room)) {
      return { fault: `it carries own values${stamp.app ? ` of the app ${stamp.app}` : ''}, and this app declares none` };
    }
    return pass;
  }
  const name = appName(declaration.app);
  if (name === null) {
    return { fault: `the app ${declaration.app} has no name in its package.json, and a module serves only the app `
      + 'named in its stamp' };
  }
  if (stamp.app !== name) {
    return { fault: `built for ${stamp.app === null ? 'the package itself' : `the app ${stamp.app}`}, not for the app ${name}` };
  }
  let settings;
  try {
    settings = fs.readFileSync(declaration.file);
  } catch (err) {
    // A shipped app, without its settings file: the stamp says whose module it is.
    const absent = err.code === 'ENOENT' || err.code === 'ENOTDIR';
    if (absent) return stamp.defaults ? { fault: 'built from the package\'s default values' } : pass;
    return { fault: `the declared settings file ${declaration.declared} is there but cannot be read (${accessFault(err)}), `
      + 'so the module cannot be checked against it' };
  }
  const sealed = sealedRoomOf(declaration.file, settings);
  if (sealed.fault) {
    return { fault: `the declared settings file ${declaration.declared} is there but its values cannot be sealed `
      + `(${sealed.fault.replace(/^builtin settings: /, '')}), so the module cannot be checked against it` };
  }
  const room = roomBytes(bytes);
  if (room && room.equals(sealed.room)) return pass;
  return { fault: stamp.defaults ? 'built from the package\'s default values'
    : `built from other values than ${declaration.declared} holds now` };
}

// The checks of the package's prebuilt file for `target`: { fault } or {
// bytes } (null bytes: no record ships, and the loader looks at its headers
// instead). Where the purpose seals the file (`seal`), a target without a
// shipped digest is refused.
function checkPrebuilt(target, { purpose = 'load', root = ROOT, file = prebuiltPath(target, root) } = {}) {
  const record = shippedRecord(target, root);
  if (!record) {
    if (purpose !== 'seal') return fs.existsSync(file) ? { bytes: null } : { fault: 'no such file' };
    return { fault: `the package ships no digest for its prebuilt file for ${target} (prebuilds/digests.json), so that `
      + 'file is not used: reinstall the package' };
  }
  const { bytes, fault } = checkBytes(file, record, CHEAP.has(purpose));
  return fault ? { fault: recordFault(fault, 'shipped') } : { bytes, record };
}

// The record of a file named by its path (verify --module, TESSAVO_ADDON_PATH
// in verify): its stamp's, or the shipped digest when it is the package's
// prebuilt file for a target; null when none is known.
function recordOf(file) {
  const stamp = fs.existsSync(stampPath(file)) ? readStamp(file) : null;
  if (stamp) return { ...stamp, from: 'stamp' };
  let real;
  try {
    real = fs.realpathSync(file);
  } catch {
    return null;
  }
  const digests = shippedDigests();
  for (const target of Object.keys(digests)) {
    let shipped = null;
    try {
      shipped = fs.realpathSync(prebuiltPath(target));
    } catch {
      // not there
    }
    const record = shipped === real ? shippedRecord(target, ROOT, digests) : null;
    if (record) return { ...record, from: 'shipped', target };
  }
  return null;
}

// The checks of a file named by TESSAVO_ADDON_PATH (kind named).
function checkNamed(file, options) {
  if (options.declaration) return checkStamped(file, options);
  const stampFile = stampPath(file);
  if (!fs.existsSync(stampFile)) return { bytes: null };
  const stamp = readStamp(file);
  if (stamp) return checkStamped(file, { ...options, target: stamp.target });
  // A stamp that is there but cannot be read, is not JSON, or has a stamp's
  // mark but not its fields, vouches for nothing; a record of another kind
  // under that name (the prebuild script's, in a checkout) says nothing of
  // values, and the file counts as one without a stamp.
  let record = null;
  try {
    record = readJsonFile(stampFile);
  } catch {
    // refused below
  }
  if (record !== null && typeof record === 'object' && !('stamp' in record)) return { bytes: null };
  return { fault: `its stamp ${stampFile} cannot be read or is not a stamp` };
}

// The checks of a file verify vouches for (kind vouched), by the SHA-256.
function checkVouched(file) {
  const record = recordOf(file);
  if (!record) return { bytes: null };
  const { bytes, fault } = checkBytes(file, record);
  if (fault === 'no such file') return { bytes: null };
  return fault ? { fault: recordFault(fault, record.from) } : { bytes };
}

// The table: each kind's checks, and whether its headers are looked at
// before it is opened (always, or only where no record vouched for its bytes).
const KINDS = {
  prebuilt: { look: 'without a record', checks: (file, o) => checkPrebuilt(o.target, { ...o, file }) },
  defaults: { look: 'without a record', checks: (file, o) => checkStamped(file, { ...o, declaration: null }) },
  app: { look: 'without a record', checks: (file, o) => checkStamped(file, o) },
  named: { look: 'always', checks: checkNamed },
  vouched: { look: 'always', checks: checkVouched },
};

// Whether `file`, of the kind `kind`, may be opened: { fault } (the refusal),
// or { bytes, look }: the bytes its checks read and passed (null where no
// record vouches for them), and whether its headers are to be looked at
// before it is opened. `options`: { purpose ('load' by default; 'install',
// 'verify', 'seal'), target, root, declaration, defaultsFile }.
function check(kind, file, options = {}) {
  const row = KINDS[kind];
  const got = row.checks(file, options);
  if (got.fault) return { fault: got.fault };
  const bytes = got.bytes || null;
  return { bytes, look: row.look === 'always' || bytes === null, ...(got.record ? { record: got.record } : {}) };
}

// The program interpreter an ELF executable names (its PT_INTERP), or null
// (not an ELF file, a static executable, a file that cannot be read).
function elfInterpreter(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch {
    return null;
  }
  const readAt = (offset, length) => {
    const buf = Buffer.alloc(length);
    return buf.subarray(0, fs.readSync(fd, buf, 0, length, offset));
  };
  try {
    const head = readAt(0, 64);
    if (head.length < 52 || head.readUInt32BE(0) !== 0x7f454c46) return null;
    const wide = head[4] === 2;
    const little = head[5] === 1;
    const u16 = (b, at) => (little ? b.readUInt16LE(at) : b.readUInt16BE(at));
    const u32 = (b, at) => (little ? b.readUInt32LE(at) : b.readUInt32BE(at));
    const word = (b, at) => {
      if (!wide) return u32(b, at);
      const v = little ? b.readBigUInt64LE(at) : b.readBigUInt64BE(at);
      return v > BigInt(Number.MAX_SAFE_INTEGER) ? Infinity : Number(v);
    };
    if (wide && head.length < 64) return null;
    const phoff = word(head, wide ? 32 : 28);
    const [phentsize, phnum] = [u16(head, wide ? 54 : 42), u16(head, wide ? 56 : 44)];
    if (phentsize < (wide ? 56 : 32) || !Number.isFinite(phoff)) return null;
    const table = readAt(phoff, phnum * phentsize);
    for (let base = 0; base + phentsize <= table.length; base += phentsize) {
      if (u32(table, base) !== 3) continue; // PT_INTERP
      const [offset, filesz] = [word(table, base + (wide ? 8 : 4)), word(table, base + (wide ? 32 : 16))];
      if (!Number.isFinite(offset) || filesz > 4096) return null;
      return readAt(offset, filesz).toString('latin1').replace(/\0.*$/s, '');
    }
    return null;
  } catch {
    return null;
  } finally {
    fs.closeSync(fd);
  }
}

// Whether this process runs on musl's C library, told by the program
// interpreter its own executable names (ld-musl-<arch>.so.1): the Linux files
// are linked against glibc and do not load there. A static executable names
// none and counts as glibc's, so the native file is tried.
function onMusl(executable = process.execPath) {
  if (process.platform !== 'linux') return false;
  const interpreter = elfInterpreter(executable);
  return Boolean(interpreter) && path.basename(interpreter).startsWith('ld-musl-');
}

// A yes/no setting from the environment: set and not "", "0" or "false".
const on = (value) => value !== undefined && !['', '0', 'false'].includes(String(value).trim().toLowerCase());

// Whether the WebAssembly build serves here instead of the native file
// `nativeFile`: { why, passOver } (passOver: no native file is to be tried at
// all, as asked for or on a musl system; where the package only lacks
// `nativeFile`, a build from source still comes first), else null.
function wasmWanted({ nativeFile } = {}) {
  if (on(process.env.TESSAVO_ADDON_WASM)) return { why: 'asked for by TESSAVO_ADDON_WASM', passOver: true };
  if (onMusl()) return { why: 'this system runs on musl, and the Linux files need glibc', passOver: true };
  if (nativeFile && !fs.existsSync(nativeFile)) {
    return { why: `no native file for ${process.platform}-${process.arch} in this package`, passOver: false };
  }
  return null;
}

module.exports = {
  KINDS, check, REFRESH, STAMP_FORMAT, WASM_TARGET, moduleFileName, hostTarget, stampPath, prebuiltPath, sha256,
  SET_NAME, modulesFolder, currentSet, appModulePath,
  shippedDigests, shippedRecord, readStamp, packageVersion, checkBytes, recordFault, roomBytes, sealedRoomOf,
  appName, accessFault, checkStamped, checkPrebuilt, recordOf, elfInterpreter, onMusl, wasmWanted,
};
