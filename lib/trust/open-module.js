'use strict';
// The one way this package hands a file to the system loader. The package
// entry, the install step's try of a prebuilt file and `tessavo-addon verify`
// all open a module file here, and nowhere else:
//
//   openModule(file, expected) -> { exports } when the module loaded;
//                                 { reason, check } when it was refused or
//                                 did not load (check: 'digest', 'header' or
//                                 'load', the step that said no)
//
// A file is loaded only through process.dlopen, never through require: Node
// runs any file not named *.node as JavaScript, so a script named x.bin or
// x.js would run, and a script named x.node would still be a file nobody
// checked. And it is loaded only after the checks the trust table
// (lib/trust/trust.js) gives its kind:
//   - `expected` { bytes }: the file's bytes as its kind's checks read and
//     passed them (its record's digest): those very bytes are the ones
//     vouched for, so nothing is read again and no header is looked at;
//   - `expected` a record, { size, sha256 } from a stamp or the shipped
//     digests, with `crc32` for the cheaper check: the file's bytes must have
//     that digest, so a damaged file of full length is never mapped;
//   - `expected` null (no record is known: a file named by
//     TESSAVO_ADDON_PATH without a stamp), or `look` true: its headers
//     (lib/trust/module-file.js) must show a shared library for this system and
//     processor, with every part its headers declare in the file; anything
//     else (a script, a file cut short, a file for another processor) is
//     refused with what it is.
// A WebAssembly module (*.wasm) passes the same checks and is then
// instantiated from the bytes checked by its own loader (lib/trust/wasm-module.js),
// which runs nothing but the module.
//
// The module opened is kept in require.cache under its real path, as
// require would keep a *.node file, so that a second open of the same file
// in one process hands back the same exports and a look at require.cache
// shows which file serves.

const fs = require('node:fs');
const path = require('node:path');
const Module = require('node:module');

// The modules this function opened, by their require.cache entries.
const opened = new WeakSet();

// Why `file` did not load, in one line: the system loader's message without
// the file name it starts with.
function reasonOf(err, file) {
  const text = err && typeof err.message === 'string' ? err.message : String(err);
  // Windows adds a line with the file's long path (\\?\C:\...).
  const lines = text.split(/\r?\n/).map((l) => l.trim())
    .filter((l) => l && l !== file && l !== `\\\\?\\${file}`);
  const reason = lines.join(' ');
  return reason.startsWith(`${file}: `) ? reason.slice(file.length + 2) : reason;
}

function openModule(file, expected = null, { look = false } = {}) {
  let real;
  try {
    real = (process.platform === 'win32' ? fs.realpathSync : fs.realpathSync.native)(file);
  } catch (err) {
    return { reason: err.code === 'ENOENT' || err.code === 'ENOTDIR' ? 'no such file'
      : `cannot read it: ${err.code || err.message}`, check: 'header' };
  }
  const known = require.cache[real];
  if (known && opened.has(known)) return { exports: known.exports };
  let bytes = expected && expected.bytes;
  if (expected && !bytes) {
    const checked = require('./trust').checkBytes(real, expected, Number.isInteger(expected.crc32));
    if (checked.fault) return { reason: checked.fault, check: 'digest' };
    bytes = checked.bytes;
  }
  if (!expected || look) {
    // The header check reads the bytes the digest check read, where it read them.
    const fault = require('./module-file').moduleFileFault(real, undefined, bytes);
    if (fault) return { reason: fault, check: 'header' };
  }
  // A module file that passed its checks and that Node's require has loaded
  // already in this process (a test, a host's own require of the same file):
  // its exports, as a second require would hand them out.
  if (known && known.loaded && path.extname(real) === '.node') return { exports: known.exports };
  const mod = new Module(real, module);
  mod.filename = real;
  try {
    if (path.extname(real) === '.wasm') {
      mod.exports = require('./wasm-module').loadWasmModule(real, bytes || fs.readFileSync(real));
    } else {
      process.dlopen(mod, path.toNamespacedPath(real));
    }
  } catch (err) {
    return { reason: reasonOf(err, real), check: 'load', error: err };
  }
  mod.loaded = true;
  opened.add(mod);
  require.cache[real] = mod;
  return { exports: mod.exports };
}

module.exports = { openModule };
