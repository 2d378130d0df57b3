'use strict';
// Where an app's own module files live, the stamp that binds each one to its
// bytes, its values and its app, and the one way to put a module in place.
//
// An app's modules live in the app, one folder per target:
//   <app>/tessavo/<platform>-<arch>/tessavo-addon.node
//   <app>/tessavo/<platform>-<arch>/tessavo-addon.node.stamp.json
// The declaration may name another folder, relative to the app:
//   "tessavo-addon": { "builtin": "config/tessavo.json", "modules": "native/tessavo" }
// The package folder never holds an app's values: only the prebuilt files and
// a build from source with the package's defaults (build/Release), stamped
// as the defaults.
//
// The stamp (FILE.stamp.json beside the module FILE), one JSON object:
//   {
//     "stamp": 2,                      this format
//     "target": "linux-x64",           <platform>-<arch> the module was built for
//     "sha256": "<64 hex digits>",     SHA-256 of the module file's bytes
//     "size": 186464,                  the module file's length in bytes
//     "values": {                      the keyed digest of the values it was sealed from:
//       "key": "<base64>",             16 random bytes, new for each module
//       "digest": "<64 hex digits>"    HMAC-SHA256 under that key of the settings in
//     },                               canonical form (lib/app-values.js)
//     "defaults": false,               whether those values are the package's defaults
//     "app": "my-app",                 the name in the app's package.json (null: the package's own build)
//     "builtin": "config/tessavo.json" how the build named the settings file (shown, never compared)
//   }
// It never holds a value. A module is taken only when its bytes have the
// stamp's digest, so a module rewritten after its build (another build in
// its place, a copy cut short or zero-filled) is refused before it is loaded.
//
// putModule() writes the module and its stamp under temporary names beside
// their places, then renames both into place, under the folder's lock; on any
// failure the module that was there and its stamp are as they were. The lock
// (.tessavo-build.lock in the modules folder) holds the pid and host of the
// process that took it: a lock whose process is gone is taken over, so a
// build that was killed does not hold it forever.

// node:crypto and node:os are loaded when first needed: an app that declares
// nothing takes neither on its way to the prebuilt file.
const crypto = () => require('node:crypto');
const os = () => require('node:os');
const fs = require('node:fs');
const path = require('node:path');
const { canonicalSettings, keyedDigest } = require('./app-values');

// Where a file that is not JSON goes wrong, as " (line L, column C: what)",
// never a piece of it; empty when it cannot be read or has no such place.
// (The reader is loaded only then: loading the package needs none of it.)
function jsonPlace(file) {
  const { parseJsonText, JsonTextError } = require('./json-text');
  try {
    parseJsonText(fs.readFileSync(file, 'utf8'), 'it');
  } catch (err) {
    if (err instanceof JsonTextError && err.line !== null) return ` (${err.message.replace(/^it is not valid JSON: /, '')})`;
  }
  return '';
}

const MODULE = 'tessavo-addon.node';
const STAMP_FORMAT = 2;
const DEFAULT_MODULES = 'tessavo';
const LOCK = '.tessavo-build.lock';

const hostTarget = () => `${process.platform}-${process.arch}`;
const stampPath = (moduleFile) => `${moduleFile}.stamp.json`;
const sha256 = (bytes) => crypto().createHash('sha256').update(bytes).digest('hex');

// The folder that holds the app's module folders, one per target.
function modulesFolder(app, declaration) {
  const named = declaration && typeof declaration.modules === 'string' && declaration.modules.trim()
    ? declaration.modules : DEFAULT_MODULES;
  return path.resolve(app, named);
}

// The app's module file for `target` (default: the running one):
// tessavo-addon.node, or tessavo-addon.wasm for the WebAssembly build.
function appModulePath(app, declaration, target = hostTarget()) {
  return path.join(modulesFolder(app, declaration), target, require('./wasm-module').moduleFileName(target));
}

// The name an app goes by in its stamps: the name in its package.json, or null.
function appName(app) {
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8').replace(/^\uFEFF/, ''));
    return pkg && typeof pkg.name === 'string' ? pkg.name : null;
  } catch {
    return null;
  }
}

function readStamp(moduleFile) {
  let stamp;
  try {
    stamp = JSON.parse(fs.readFileSync(stampPath(moduleFile), 'utf8'));
  } catch {
    return null;
  }
  const ok = stamp && stamp.stamp === STAMP_FORMAT && typeof stamp.sha256 === 'string'
    && Number.isInteger(stamp.size) && stamp.values && typeof stamp.values.key === 'string'
    && typeof stamp.values.digest === 'string' && typeof stamp.defaults === 'boolean';
  return ok ? stamp : null;
}

// The stamp of `bytes`, sealed from `settingsFile` (read as JSON; throws when it
// cannot be), for the app named `app` (null for the package's own build).
function makeStamp({ bytes, settingsFile, defaultsFile, app = null, target = hostTarget(), named = null }) {
  const canonical = canonicalSettings(settingsFile);
  if (canonical === null) throw new Error(`cannot read the settings file ${settingsFile} as JSON`);
  const key = crypto().randomBytes(16).toString('base64');
  const defaults = defaultsFile ? canonicalSettings(defaultsFile) === canonical : false;
  return {
    stamp: STAMP_FORMAT, target, sha256: sha256(bytes), size: bytes.length,
    values: { key, digest: keyedDigest(key, canonical) }, defaults, app, builtin: named,
  };
}

// Whether the settings file's values are those the stamp was sealed from:
// true, false, or null when the file cannot be read as JSON.
function valuesMatch(stamp, settingsFile) {
  const canonical = canonicalSettings(settingsFile);
  return canonical === null ? null : keyedDigest(stamp.values.key, canonical) === stamp.values.digest;
}

// The bytes of `file` when it has the size `expected.size`, as { bytes },
// else { fault } saying why not. The size is looked at first, so a file cut
// short costs no digest.
function readSized(file, expected) {
  try {
    const size = fs.statSync(file).size;
    if (size !== expected.size) {
      return { fault: `not the file its digest was taken of: ${size} bytes, where ${expected.size} were written` };
    }
    return { bytes: fs.readFileSync(file) };
  } catch (err) {
    return { fault: err.code === 'ENOENT' ? 'no such file' : `cannot read it: ${err.code || err.message}` };
  }
}

// Whether `file`'s bytes match `digest(bytes) === wanted`: null when they
// do, else why not; `name` names the digest in the reason.
function bytesFault(file, expected, name, digest, wanted) {
  const { bytes, fault } = readSized(file, expected);
  if (fault) return fault;
  return digest(bytes) === wanted ? null
    : `not the file its digest was taken of: its ${name} differs (changed or damaged after it was written)`;
}

// Whether the bytes of `file` are the ones `expected` ({ sha256, size })
// names: null when they are, else why not.
function digestFault(file, expected) {
  return bytesFault(file, expected, 'SHA-256', sha256, expected.sha256);
}

// The same for the shipped digests of the prebuilt files, as the loader of
// an app that declares nothing checks them on every start: by their CRC-32
// where the host has node:zlib's crc32 (loading node:crypto would cost more
// than all else the loader does), else by their SHA-256. Either tells a file
// damaged in copying (a zero-filled tail, a changed offset) from the one
// shipped; `tessavo-addon verify` and the install step check the SHA-256.
function shippedDigestFault(file, expected) {
  let crc32 = null;
  if (Number.isInteger(expected.crc32)) {
    const zlib = require('node:zlib');
    if (typeof zlib.crc32 === 'function') crc32 = zlib.crc32;
  }
  if (!crc32) return digestFault(file, expected);
  return bytesFault(file, expected, 'CRC-32', crc32, expected.crc32);
}

// Why the module `file` may not serve, or null when it may. With `app` (the
// declaring app: { app, declared, file, ... } from findDeclaration), the
// module must be stamped for that app and, where its settings file is there,
// for the values it holds now (a settings file that is there but cannot be
// read is a refusal: only a missing one means "shipped without settings").
// Without `app`, the module must be stamped as the package's defaults, which
// `defaultsFile` holds.
function checkModule(file, { declaration = null, defaultsFile, target = hostTarget() } = {}) {
  if (!fs.existsSync(file)) return 'no such file';
  const stamp = readStamp(file);
  if (!stamp) return `no stamp beside it (${path.basename(stampPath(file))}) that binds it to its values`;
  if (stamp.target !== target) return `built for ${stamp.target}, not for ${target}`;
  const bytes = digestFault(file, stamp);
  if (bytes) return bytes;
  if (!declaration) {
    if (!stamp.defaults || valuesMatch(stamp, defaultsFile) !== true) {
      return `it carries own values${stamp.app ? ` of the app ${stamp.app}` : ''}, and this app declares none`;
    }
    return null;
  }
  const name = appName(declaration.app);
  if (stamp.app !== name) {
    return `built for ${stamp.app === null ? 'the package itself' : `the app ${stamp.app}`}, not for ${
      name === null ? 'this app' : `the app ${name}`}`;
  }
  let present = true;
  try {
    fs.statSync(declaration.file);
  } catch (err) {
    if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') present = err.code;
    else present = false;
  }
  if (present === false) {
    // A shipped app, without its settings file: the stamp says whose module it is.
    return stamp.defaults ? 'built from the package\'s default values' : null;
  }
  const match = present === true ? valuesMatch(stamp, declaration.file) : null;
  if (match === true) return null;
  if (match === null) {
    return `the declared settings file ${declaration.declared} is there but cannot be read as JSON`
      + `${jsonPlace(declaration.file)}, so the module cannot be checked against it`;
  }
  return stamp.defaults ? 'built from the package\'s default values'
    : `built from other values than ${declaration.declared} holds now`;
}

// The lock of one modules folder, held by this process while `fn` runs. A
// lock held by another process is waited for (up to `waitMs`, telling
// `onWait` once); one whose process is gone (same host, no such pid) or that
// is older than `staleMs` is taken over.
const held = new Map();

function lockText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

function parsed(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

class LockError extends Error {}

function withLock(dir, fn, { waitMs = 15 * 60 * 1000, staleMs = 60 * 60 * 1000, onWait = () => {} } = {}) {
  const file = path.join(dir, LOCK);
  if (held.has(file)) {
    held.set(file, held.get(file) + 1);
    try {
      return fn();
    } finally {
      held.set(file, held.get(file) - 1);
    }
  }
  fs.mkdirSync(dir, { recursive: true });
  const mine = JSON.stringify({ pid: process.pid, host: os().hostname(), since: Date.now(),
    id: crypto().randomBytes(8).toString('hex') });
  const until = Date.now() + waitMs;
  let told = false;
  for (;;) {
    try {
      fs.writeFileSync(file, mine, { flag: 'wx' });
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    const text = lockText(file);
    const owner = parsed(text);
    let age;
    try {
      age = Date.now() - fs.statSync(file).mtimeMs;
    } catch {
      continue; // gone meanwhile: try again
    }
    // A lock not yet written in full is given a moment.
    const gone = owner ? (owner.host === os().hostname() && !alive(owner.pid)) || age > staleMs : age > 10000;
    if (gone) {
      // Taken over only while it is still the lock judged stale.
      if (lockText(file) === text) fs.rmSync(file, { force: true });
      continue;
    }
    if (Date.now() > until) {
      throw new LockError(`another build of this app (pid ${owner ? owner.pid : 'unknown'}) holds ${file}; `
        + 'it did not finish in time: nothing was changed');
    }
    if (!told) {
      onWait(`waiting for another build of this app (pid ${owner ? owner.pid : 'unknown'}, lock ${file}) to finish`);
      told = true;
    }
    sleep(200);
  }
  held.set(file, 1);
  try {
    return fn();
  } finally {
    held.delete(file);
    if (lockText(file) === mine) fs.rmSync(file, { force: true });
  }
}

class PutError extends Error {}

// Puts the module (`bytes`, or the file `from`) and its stamp at `file`, in
// place of what was there, all or nothing; `stamp` is the stamp's content
// but for the module's own digest, which is taken here of the bytes written.
// Throws a PutError when it could not, with the old pair kept.
function putModule({ file, bytes, from, stampOf, lockDir = path.dirname(path.dirname(file)), onWait }) {
  const dir = path.dirname(file);
  return withLock(lockDir, () => {
    fs.mkdirSync(dir, { recursive: true });
    const id = `${process.pid}-${crypto().randomBytes(4).toString('hex')}`;
    const part = path.join(dir, `.${MODULE}.${id}.part`);
    const stampPart = `${part}.stamp`;
    const backup = path.join(dir, `.${MODULE}.${id}.old`);
    const stamp = stampPath(file);
    const hadOld = fs.existsSync(file);
    const cleanup = () => {
      for (const f of [part, stampPart, backup]) fs.rmSync(f, { force: true });
    };
    try {
      const data = bytes || fs.readFileSync(from);
      const content = stampOf(data);
      fs.writeFileSync(part, data, { mode: 0o755 });
      if (sha256(fs.readFileSync(part)) !== content.sha256) throw new Error(`${part} does not hold what was written`);
      fs.writeFileSync(stampPart, `${JSON.stringify(content, null, 2)}\n`);
      if (hadOld) {
        try {
          fs.linkSync(file, backup);
        } catch {
          fs.copyFileSync(file, backup);
        }
      }
    } catch (err) {
      cleanup();
      throw new PutError(`could not write the new module beside ${file}: ${err.code || err.message}`);
    }
    try {
      fs.renameSync(part, file);
    } catch (err) {
      cleanup();
      throw new PutError(`could not put the new module in place of ${file} (${err.code || err.message}); `
        + 'the module that was there and its stamp are kept');
    }
    try {
      fs.renameSync(stampPart, stamp);
    } catch (err) {
      let restored = !hadOld;
      try {
        if (hadOld) fs.renameSync(backup, file);
        else fs.rmSync(file, { force: true });
        restored = true;
      } catch {
        // reported below
      }
      cleanup();
      throw new PutError(`could not put the new stamp in place of ${stamp} (${err.code || err.message}); `
        + (restored ? 'the module that was there and its stamp are kept'
          : 'the old module could not be put back: the module there is refused until the next build'));
    }
    cleanup();
    return { module: file, stamp };
  }, { onWait });
}

// Puts an app's module for `target` in the app's folder (appModulePath),
// stamped for `settingsFile` and the app. `bytes` or `file` (a finished
// module in a temporary place) gives the module.
function putAppModule({ app, declaration, target = hostTarget(), bytes, file, settingsFile, defaultsFile, named,
  onWait }) {
  const dest = appModulePath(app, declaration, target);
  const name = appName(app);
  return putModule({
    file: dest, bytes, from: file, lockDir: modulesFolder(app, declaration), onWait,
    stampOf: (data) => makeStamp({ bytes: data, settingsFile, defaultsFile, app: name, target, named }),
  });
}

// The loader's and verify's check of an app's module: why the app's module
// for `target` may not serve, or null.
function checkAppModule({ app, declaration, target = hostTarget(), defaultsFile }) {
  return checkModule(appModulePath(app, declaration, target), { declaration, defaultsFile, target });
}

module.exports = {
  MODULE, LOCK, hostTarget, modulesFolder, appModulePath, appName, stampPath, readStamp, makeStamp, checkModule,
  checkAppModule, digestFault, shippedDigestFault, putModule, putAppModule, withLock, LockError, PutError, sha256,
};
