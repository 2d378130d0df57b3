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
//     "stamp": 3,                      this format
//     "target": "linux-x64",           <platform>-<arch> the module was built for
//     "sha256": "<64 hex digits>",     SHA-256 of the module file's bytes
//     "crc32": 123456789,              their CRC-32, which the app's entry checks on
//                                      every start (lib/crc32.js)
//     "size": 186464,                  the module file's length in bytes
//     "version": "1.0.0",              the version of this package that made it
//     "defaults": false,               whether its values are the package's defaults
//     "app": "my-app",                 the name in the app's package.json (null: the package's own build)
//     "builtin": "config/tessavo.json" how the build named the settings file (shown, never compared)
//   }
// It holds no value and no digest of one: where the settings file is at hand,
// the module's values room is compared with the room sealed afresh from it
// (the sealing has no random part, so the same values give the same bytes).
// A module is taken only when its bytes have the stamp's digest, so a module
// rewritten after its build (another build in its place, a copy cut short or
// zero-filled) is refused before it is loaded; and only when this very
// version of the package made it, so an upgrade never runs a module made
// from another version's native code.
//
// An app is told by its name: an app's modules are made only for an app
// with a name, and taken only by the app of that name. Which app's folder a
// module sits in is the other half: the app's own entry
// (<modules folder>/index.js, lib/app-entry.js) loads the module beside it.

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
const { sha256, digestFault, shippedDigestFault, quickRead } = require('./module-digest');

const MODULE = 'tessavo-addon.node';
const STAMP_FORMAT = 3;
const DEFAULT_MODULES = 'tessavo';
const LOCK = '.tessavo-build.lock';

const hostTarget = () => `${process.platform}-${process.arch}`;
const stampPath = (moduleFile) => `${moduleFile}.stamp.json`;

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
    && Number.isInteger(stamp.size) && typeof stamp.version === 'string' && typeof stamp.defaults === 'boolean';
  return ok ? stamp : null;
}

// This package's version, which every stamp it makes records.
let ownVersion;
function packageVersion() {
  if (ownVersion === undefined) {
    ownVersion = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'package.json'), 'utf8')).version;
  }
  return ownVersion;
}

// The stamp of `bytes`, for the app named `app` (null for the package's own
// build); `defaults` says whether the values are the package's defaults.
function makeStamp({ bytes, defaults = false, app = null, target = hostTarget(), named = null }) {
  const crc32 = require('./crc32').crc32(bytes);
  return {
    stamp: STAMP_FORMAT, target, sha256: sha256(bytes), ...(crc32 === null ? {} : { crc32 }), size: bytes.length,
    version: packageVersion(), defaults, app, builtin: named,
  };
}

// The values room of a module file's bytes, or null when it holds none.
function roomBytes(image) {
  const { findRoom, SIZE } = require('./builtin-room');
  try {
    const at = findRoom(image);
    return image.subarray(at, at + SIZE);
  } catch {
    return null;
  }
}

// The room sealed from a settings file's bytes, as { room } or { fault }.
function sealedRoomOf(file, bytes) {
  const { checkSettings, sealRoom } = require('./builtin-settings');
  const { lines, settings } = checkSettings(file, bytes);
  if (!settings) return { fault: lines.filter((l) => !/: warning: /.test(l))[0] || 'its values cannot be sealed' };
  return { room: sealRoom(settings) };
}

// The settings file `file` as { bytes }, { absent: true } when it is not
// there, or { fault } when it is there but cannot be read.
function readSettingsFile(file) {
  try {
    return { bytes: fs.readFileSync(file) };
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return { absent: true };
    return { fault: `it cannot be read (${err.code || err.message})` };
  }
}

// The command that makes an app's modules anew for this version of the package.
const REFRESH = 'npx tessavo-addon build --target all';

// Why the module `file` may not serve, or null when it may. With
// `declaration` (the declaring app: { app, declared, file, ... } from
// lib/app-values.js), the module must be stamped for that app and, where its
// settings file is there, its values room must be the room sealed from that
// file now (a settings file that is there but cannot be read or sealed is a
// refusal: only a missing one means "shipped without settings"). Without
// `declaration`, the module must be stamped as the package's defaults and
// hold their room (`defaultsFile`).
function checkModule(file, { declaration = null, defaultsFile, target = hostTarget() } = {}) {
  if (!fs.existsSync(file)) return 'no such file';
  const stamp = readStamp(file);
  if (!stamp) {
    return `no stamp beside it (${path.basename(stampPath(file))}) that binds it to its values and to this version `
      + 'of the package';
  }
  if (stamp.target !== target) return `built for ${stamp.target}, not for ${target}`;
  if (stamp.version !== packageVersion()) {
    return `made by tessavo-addon ${stamp.version}, and this is tessavo-addon ${packageVersion()}: run \`${REFRESH}\``;
  }
  const { bytes, fault } = quickRead(file, stamp);
  if (fault) return fault;
  if (!declaration) {
    const sealed = stamp.defaults && defaultsFile ? sealedRoomOf(defaultsFile, fs.readFileSync(defaultsFile)) : {};
    const room = roomBytes(bytes);
    if (!sealed.room || !room || !room.equals(sealed.room)) {
      return `it carries own values${stamp.app ? ` of the app ${stamp.app}` : ''}, and this app declares none`;
    }
    return null;
  }
  const name = appName(declaration.app);
  if (name === null) {
    return `the app ${declaration.app} has no name in its package.json, and a module serves only the app named in `
      + 'its stamp';
  }
  if (stamp.app !== name) {
    return `built for ${stamp.app === null ? 'the package itself' : `the app ${stamp.app}`}, not for the app ${name}`;
  }
  const settings = readSettingsFile(declaration.file);
  if (settings.absent) {
    // A shipped app, without its settings file: the stamp says whose module it is.
    return stamp.defaults ? 'built from the package\'s default values' : null;
  }
  if (settings.fault) {
    return `the declared settings file ${declaration.declared} is there but ${settings.fault}, so the module cannot `
      + 'be checked against it';
  }
  const sealed = sealedRoomOf(declaration.file, settings.bytes);
  if (sealed.fault) {
    return `the declared settings file ${declaration.declared} is there but its values cannot be sealed `
      + `(${sealed.fault.replace(/^builtin settings: /, '')}), so the module cannot be checked against it`;
  }
  const room = roomBytes(bytes);
  if (room && room.equals(sealed.room)) return null;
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
// stamped for the app; `defaults` says whether its values are the package's
// defaults. `bytes` or `file` (a finished module in a temporary place) gives
// the module.
function putAppModule({ app, declaration, target = hostTarget(), bytes, file, defaults = false, named, onWait }) {
  const dest = appModulePath(app, declaration, target);
  const name = appName(app);
  return putModule({
    file: dest, bytes, from: file, lockDir: modulesFolder(app, declaration), onWait,
    stampOf: (data) => makeStamp({ bytes: data, defaults, app: name, target, named }),
  });
}

// The loader's and verify's check of an app's module: why the app's module
// for `target` may not serve, or null.
function checkAppModule({ app, declaration, target = hostTarget(), defaultsFile }) {
  return checkModule(appModulePath(app, declaration, target), { declaration, defaultsFile, target });
}

module.exports = {
  MODULE, LOCK, REFRESH, hostTarget, modulesFolder, appModulePath, appName, stampPath, readStamp, makeStamp,
  checkModule, checkAppModule, digestFault, shippedDigestFault, putModule, putAppModule, withLock, LockError, PutError,
  sha256, packageVersion, roomBytes,
};
