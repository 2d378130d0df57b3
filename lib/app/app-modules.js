'use strict';
// Where an app's own module files live, the stamp that binds each one to its
// bytes, its values and its app, and the one way to put a module in place.
//
// An app's modules live in the app, as one set: a folder per target inside
// the set's folder, which the pointer file names (see putModuleSet below):
//   <app>/tessavo/current.json                       { "set": "set-<id>" }
//   <app>/tessavo/set-<id>/<platform>-<arch>/tessavo-addon.node
//   <app>/tessavo/set-<id>/<platform>-<arch>/tessavo-addon.node.stamp.json
// (a modules folder without current.json holds the target folders itself).
// The declaration may name another folder inside the app, never through a
// link (lib/app/app-values.js):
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
//                                      every start (lib/trust/crc32.js)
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
// (<modules folder>/index.js, lib/app/app-entry.js) loads the module beside it.


// Every module is put in place under the modules folder's lock
// (.tessavo-build.lock, see withLock), with no more read bits than the
// settings file it was sealed from has (modesLike): an app's modules as a
// new set switched to in one step (putAppModules), the package's own build
// by two renames that are undone on failure (putModule).

// node:crypto and node:os are loaded when first needed: an app that declares
// nothing takes neither on its way to the prebuilt file.
const crypto = () => require('node:crypto');
const os = () => require('node:os');
const fs = require('node:fs');
const path = require('node:path');
// Where each module lies, its stamp and the checks it must pass before it
// serves are the trust table's (lib/trust/trust.js), which the app's entry takes
// without this file.
const trust = require('../trust/trust');
const {
  STAMP_FORMAT, REFRESH, hostTarget, stampPath, modulesFolder, currentSet, appModulePath, appName, readStamp,
  packageVersion, roomBytes, accessFault, sha256, SET_NAME, moduleFileName,
} = trust;

const { NATIVE_FILE: MODULE } = require('../package-files');
const LOCK = '.tessavo-build.lock';
const writeFault = accessFault;

// Whether the bytes of `file` are the ones `expected` ({ sha256, size })
// names: null when they are, else why not.
const digestFault = (file, expected) => trust.checkBytes(file, expected).fault || null;

// The stamp of `bytes`, for the app named `app` (null for the package's own
// build); `defaults` says whether the values are the package's defaults.
function makeStamp({ bytes, defaults = false, app = null, target = hostTarget(), named = null }) {
  const crc32 = require('../trust/crc32').crc32(bytes);
  return {
    stamp: STAMP_FORMAT, target, sha256: sha256(bytes), ...(crc32 === null ? {} : { crc32 }), size: bytes.length,
    version: packageVersion(), defaults, app, builtin: named,
  };
}

// Why the module `file` may not serve, or null when it may: the trust
// table's checks of a stamped module (lib/trust/trust.js checkStamped), with
// `declaration` those of an app's module, without it those of a build with
// the package's defaults.
function checkModule(file, options = {}) {
  return trust.checkStamped(file, options).fault || null;
}

// Raised when a build may not write where its modules go; nothing was changed.
class PutError extends Error {}

// The lock of one modules folder, held by this process while `fn` runs.
//
// The lock file holds its holder: { pid, host, boot, start, since, id },
// written in full under a name of its own and linked into place, so it is
// never seen half written and only one process can put it there. A lock
// held by another process is waited for (up to `waitMs`, telling `onWait`
// once). It is stale, and taken over, when its holder is gone: on this
// machine (same host) when the machine has started again since (another
// boot id), when no process has its pid, or when the process with its pid
// started at another time than the holder did (its pid was used again; the
// start time is field 22 of /proc/<pid>/stat). Where neither the boot id nor
// start times can be read (systems without /proc), a live pid holds the lock
// until it is older than `staleMs`; a lock of another host is stale after
// `staleMs` too.
//
// A stale lock is taken over by one process only: the one that creates the
// marker named for that lock's content (exclusive creation, so one winner),
// which moves the stale lock aside by a rename, checks that what it moved is
// the lock it judged stale, and then takes the lock as any process does.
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
    return require('../json-text').parseJsonText(text, 'the file');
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

// This machine's boot id, or null where the system does not give one.
function bootId() {
  try {
    return fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim() || null;
  } catch {
    return null;
  }
}

// When the process `pid` started (clock ticks since boot, as text), or null.
function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name, in parentheses, may hold spaces: count from its end.
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] || null;
  } catch {
    return null;
  }
}

// Whether the lock `owner` (its parsed content; null when it is none) of
// age `age` ms is left by a holder that is gone.
function holderGone(owner, age, staleMs) {
  if (!owner || !Number.isInteger(owner.pid)) return age > 10000;
  if (owner.host !== os().hostname()) return age > staleMs;
  const boot = bootId();
  if (owner.boot && boot && owner.boot !== boot) return true;
  if (!alive(owner.pid)) return true;
  const start = owner.start ? startTime(owner.pid) : null;
  if (start !== null) return start !== owner.start;
  return age > staleMs;
}

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

class LockError extends Error {}

// Puts `text` at `file` unless a file is there: true when it did.
function createLock(file, text, id) {
  const part = `${file}.${id}.part`;
  fs.writeFileSync(part, text, { mode: 0o644 });
  try {
    fs.linkSync(part, file);
    return true;
  } catch (err) {
    if (err.code === 'EEXIST') return false;
    // A file system without hard links: an exclusive creation, written at once.
    try {
      fs.writeFileSync(file, text, { flag: 'wx' });
      return true;
    } catch (again) {
      if (again.code === 'EEXIST') return false;
      throw again;
    }
  } finally {
    fs.rmSync(part, { force: true });
  }
}

// Takes the stale lock `text` away from `file`, if this process is the one
// to do it (see above).
function breakStale(file, text, mine, id) {
  const marker = `${file}.break-${crypto().createHash('sha256').update(text).digest('hex').slice(0, 16)}`;
  try {
    fs.writeFileSync(marker, mine, { flag: 'wx' });
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
    // Another process breaks it; a marker left by one that died meanwhile goes.
    try {
      const owner = parsed(lockText(marker));
      if (holderGone(owner, Date.now() - fs.statSync(marker).mtimeMs, 30000)) fs.rmSync(marker, { force: true });
    } catch {
      // gone meanwhile
    }
    return;
  }
  try {
    if (lockText(file) !== text) return; // freed or taken over meanwhile
    const aside = `${file}.${id}.stale`;
    fs.renameSync(file, aside);
    if (lockText(aside) !== text) {
      // Not the lock judged stale: put it back, unless another is there by now.
      try {
        fs.linkSync(aside, file);
      } catch {
        // reported by the holder's own check when it lets go
      }
    }
    fs.rmSync(aside, { force: true });
  } finally {
    fs.rmSync(marker, { force: true });
  }
}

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
  const id = `${process.pid}-${crypto().randomBytes(8).toString('hex')}`;
  const mine = JSON.stringify({ pid: process.pid, host: os().hostname(), boot: bootId(), start: startTime(process.pid),
    since: Date.now(), id });
  const until = Date.now() + waitMs;
  let told = false;
  for (;;) {
    try {
      fs.mkdirSync(dir, { recursive: true });
      if (createLock(file, mine, id)) break;
    } catch (err) {
      throw new PutError(`cannot write in the modules folder ${dir} (${writeFault(err)}): nothing was changed`);
    }
    const text = lockText(file);
    const owner = parsed(text);
    let age;
    try {
      age = Date.now() - fs.statSync(file).mtimeMs;
    } catch {
      continue; // gone meanwhile: try again
    }
    if (text !== null && holderGone(owner, age, staleMs) && Date.now() <= until) {
      breakStale(file, text, mine, id);
      sleep(20);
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

// The read bits of the settings file `settingsFile`, as the modes of the
// files made from it: the module (executable where it may be read) and its
// stamp get read bits only for the classes (owner, group, others) that may
// read the settings file, so a 0600 settings file gives a 0700 module and a
// 0600 stamp, never a module that users who cannot read the settings file
// can read the values from.
// `readable`: the read bits to go by where there is no settings file (the
// usual modes; settings held in memory give the owner's alone).
function modesLike(settingsFile, readable = 0o444) {
  if (settingsFile) {
    try {
      readable = fs.statSync(settingsFile).mode & 0o444;
    } catch {
      // not there: `readable`
    }
  }
  const classes = (readable & 0o400 ? 0o700 : 0) | (readable & 0o040 ? 0o070 : 0) | (readable & 0o004 ? 0o007 : 0);
  return { module: 0o755 & classes, stamp: 0o644 & classes };
}

// Writes `data` at the new name `file` with `mode`, and reads it back.
function writeChecked(file, data, mode) {
  fs.writeFileSync(file, data, { mode, flag: 'wx' });
  if (!fs.readFileSync(file).equals(data)) throw new Error(`${file} does not hold what was written`);
}

// Puts the module (`bytes`, or the file `from`) and its stamp at `file`, in
// place of what was there, all or nothing; `stampOf` gives the stamp's
// content from the module's bytes. Throws a PutError when it could not, with
// the old pair kept. (The package's own build, build/Release; an app's
// modules are put as a set, putAppModules.)
function putModule({ file, bytes, from, stampOf, lockDir = path.dirname(path.dirname(file)), onWait,
  modes = modesLike(null) }) {
  const dir = path.dirname(file);
  return withLock(lockDir, () => {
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
      fs.mkdirSync(dir, { recursive: true });
      const data = bytes || fs.readFileSync(from);
      const content = stampOf(data);
      writeChecked(part, data, modes.module);
      fs.writeFileSync(stampPart, `${JSON.stringify(content, null, 2)}\n`, { mode: modes.stamp });
      if (hadOld) {
        try {
          fs.linkSync(file, backup);
        } catch {
          fs.copyFileSync(file, backup);
        }
      }
    } catch (err) {
      cleanup();
      throw new PutError(`could not write the new module beside ${file}: ${writeFault(err)}`);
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

// An app's module set: every target's module and stamp, in a folder of its
// own inside the modules folder, which the pointer file names:
//   <modules>/current.json                            { "set": "set-<id>" }
//   <modules>/set-<id>/<platform>-<arch>/tessavo-addon.node (and its stamp)
// A build writes a new set in full (the modules it made, and a copy of every
// other target's module and stamp of the set it replaces), then switches to
// it in one step, the rename of a new pointer file over the old one, and
// then removes the sets before it where it can (Windows refuses to remove a
// module a running app has loaded: that set goes at a later build). So no
// file a process has loaded is ever written over, and a process that starts
// at any moment finds the old set whole or the new one whole. A modules
// folder without a pointer file holds its targets' folders itself (the
// layout before sets).
const POINTER = 'current.json';

// The targets that have a module in the set folder `set`.
function setTargets(set) {
  let entries;
  try {
    entries = fs.readdirSync(set, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.filter((e) => e.isDirectory() && /^[a-z0-9]+-[a-z0-9]+$/.test(e.name)
    && fs.existsSync(path.join(set, e.name, moduleFileName(e.name)))).map((e) => e.name);
}

// The switch: the pointer file names `set` from now on.
function switchTo(folder, set, id) {
  const part = path.join(folder, `.${POINTER}.${id}.part`);
  try {
    fs.writeFileSync(part, `${JSON.stringify({ set })}\n`);
    fs.renameSync(part, path.join(folder, POINTER));
  } finally {
    fs.rmSync(part, { force: true });
  }
}

// Removes every set of `folder` but `keep`, where it can.
function removeOldSets(folder, keep) {
  let entries = [];
  try {
    entries = fs.readdirSync(folder, { withFileTypes: true });
  } catch {
    return;
  }
  const legacy = new Set(setTargets(folder));
  for (const e of entries) {
    if (!(e.isDirectory() && ((SET_NAME.test(e.name) && e.name !== keep) || legacy.has(e.name)))) continue;
    try {
      fs.rmSync(path.join(folder, e.name), { recursive: true, force: true });
    } catch {
      // in use (a loaded module under Windows): removed by a later build
    }
  }
}

// Puts a new module set in the modules folder `folder`, with `modules` ([{
// target, bytes or file }]) in place of those targets' modules, each with
// the stamp `stampOf(target, bytes)` and the `modes` ({ module, stamp }).
// Returns the module files written. Throws a PutError when it could not,
// with the set there kept.
function putModuleSet({ folder, modules, stampOf, modes, onWait }) {
  return withLock(folder, () => {
    const id = `${Date.now().toString(36)}-${crypto().randomBytes(4).toString('hex')}`;
    const name = `set-${id}`;
    const set = path.join(folder, name);
    const old = currentSet(folder);
    const written = [];
    try {
      fs.mkdirSync(folder, { recursive: true });
      fs.mkdirSync(set);
      const replaced = new Set(modules.map((m) => m.target));
      for (const target of setTargets(old).filter((t) => !replaced.has(t))) {
        fs.mkdirSync(path.join(set, target));
        const file = moduleFileName(target);
        for (const f of [file, stampPath(file)]) {
          if (fs.existsSync(path.join(old, target, f))) fs.copyFileSync(path.join(old, target, f), path.join(set, target, f));
        }
      }
      for (const { target, bytes, file } of modules) {
        const data = bytes || fs.readFileSync(file);
        const dest = path.join(set, target, moduleFileName(target));
        fs.mkdirSync(path.dirname(dest));
        writeChecked(dest, data, modes.module);
        fs.writeFileSync(stampPath(dest), `${JSON.stringify(stampOf(target, data), null, 2)}\n`,
          { mode: modes.stamp, flag: 'wx' });
        written.push(dest);
      }
    } catch (err) {
      fs.rmSync(set, { recursive: true, force: true });
      throw new PutError(`could not write the new modules in ${folder} (${writeFault(err)}); the modules that were `
        + 'there and their stamps are kept');
    }
    try {
      switchTo(folder, name, id);
    } catch (err) {
      fs.rmSync(set, { recursive: true, force: true });
      throw new PutError(`could not switch ${path.join(folder, POINTER)} to the new modules (${writeFault(err)}); `
        + 'the modules that were there and their stamps are kept');
    }
    removeOldSets(folder, name);
    return written;
  }, { onWait });
}

// Puts an app's modules, one for each of `modules` ([{ target, bytes or
// file (a finished module in a temporary place) }]), in the app's folder as
// one new set, stamped for the app (`defaults`: whether their values are the
// package's defaults), with `modes` (modesLike of the settings file).
// Returns the module files written, in order.
function putAppModules({ app, declaration, modules, defaults = false, modes = modesLike(null), named, onWait }) {
  const name = appName(app);
  return putModuleSet({
    folder: modulesFolder(app, declaration), modules, modes, onWait,
    stampOf: (target, data) => makeStamp({ bytes: data, defaults, app: name, target, named }),
  });
}

// The same for one target's module (`bytes`, or the file `file`).
function putAppModule({ target = hostTarget(), bytes, file, ...rest }) {
  const [module] = putAppModules({ ...rest, modules: [{ target, bytes, file }] });
  return { module, stamp: stampPath(module) };
}

// The loader's and verify's check of an app's module: why the app's module
// for `target` may not serve, or null.
function checkAppModule({ app, declaration, target = hostTarget(), defaultsFile }) {
  return checkModule(appModulePath(app, declaration, target), { declaration, defaultsFile, target });
}

module.exports = {
  MODULE, LOCK, POINTER, REFRESH, hostTarget, modulesFolder, currentSet, appModulePath, appName, stampPath, readStamp, makeStamp,
  checkModule, checkAppModule, digestFault, putModule, putAppModule, putAppModules, modesLike,
  withLock, LockError, PutError, sha256, accessFault, packageVersion, roomBytes,
};
