'use strict';
// The package entry: loads the native module and hands out its ten functions.
//
// Which module file serves, by the app (lib/app-values.js finds it: the app
// of the entry script, else of the package's place):
//   - an app that declares its own built-in values (package.json
//     "tessavo-addon": { "builtin": FILE }) gets only its own module, from its
//     own folder: <app>/tessavo/<platform>-<arch>/tessavo-addon.node, or the
//     folder its declaration names (lib/app-modules.js), and only when the
//     stamp beside it binds the file's bytes and, where the settings file is
//     there, its values, to this app; never a file of the package;
//   - an app that declares nothing gets the package's own files:
//     build/Release/tessavo-addon.node when its stamp shows a build from the
//     package's defaults, else prebuilds/<platform>-<arch>/tessavo-addon.node,
//     checked against the digest that ships with it (prebuilds/digests.json).
// The environment variable TESSAVO_ADDON_PATH names the one file to try
// instead (a relative path counts from the current directory), so a test or
// an app that names a file never runs another one by accident; for an app
// with its own values it too must carry the app's stamp.
//
// Every file is opened by lib/open-module.js, through the system loader
// alone (process.dlopen, never require, so no file runs as a script), and
// only after its checks: where its digest is known (a stamp, the shipped
// digests), its bytes must have that digest, so a damaged file of full length
// is refused, not run; and its headers must show a whole shared library for
// this system and processor (lib/module-file.js), so a script, a file cut
// short or one for another processor is refused with what it is. A file that
// is refused or does not load is passed over for the next one; when none
// loads, the error (code ERR_TESSAVO_ADDON_LOAD, ERR_TESSAVO_ADDON_NOT_BUILT
// for an app with its own values, ERR_TESSAVO_ADDON_BUNDLED for an entry
// copied into a bundle) lists every file tried and why, and `err.failures`
// holds each one's { file, note, reason, error } with the loader's own error,
// if any. The functions handed out are the native ones themselves, so a call
// costs nothing beyond the native call.

const fs = require('node:fs');
const path = require('node:path');
const { findDeclaration, DeclarationError } = require('./lib/app-values');
const { appModulePath, checkModule, readStamp, stampPath, hostTarget } = require('./lib/app-modules');
const { openModule } = require('./lib/open-module');

const NAMES = [
  'getPK',
  'md5',
  'getPlaySignature',
  'getScoreSignature',
  'getXD',
  'testRC6Decrypt',
  'testRC6Encrypt',
  'getSignKey',
  'getChatroomSignKey',
  'test',
];

const FILE = 'tessavo-addon.node';
const BUILD = '`npx tessavo-addon build`';
const DEFAULTS = path.join(__dirname, 'config', 'builtin.json');

// The digests of the prebuilt files, by target, as they ship.
function shippedDigests() {
  try {
    const files = JSON.parse(fs.readFileSync(path.join(__dirname, 'prebuilds', 'digests.json'), 'utf8')).files;
    return files && typeof files === 'object' ? files : {};
  } catch {
    return {};
  }
}

// The files to try, in order, each with a note on where it comes from and
// how it is checked before loading.
function candidates(declaration) {
  const chosen = process.env.TESSAVO_ADDON_PATH;
  if (chosen) return [{ file: path.resolve(chosen), note: 'named by TESSAVO_ADDON_PATH', named: true }];
  const target = hostTarget();
  const prebuilt = { file: path.join(__dirname, 'prebuilds', target, FILE), note: `prebuilt for ${target}`,
    prebuilt: true, target };
  if (declaration) {
    return [{ file: appModulePath(declaration.app, declaration, target), note: 'the app\'s own module', own: true },
      prebuilt];
  }
  return [{ file: path.join(__dirname, 'build', 'Release', FILE), note: 'built from source', built: true }, prebuilt];
}

// The ten functions of `native`, or the names it lacks.
function pick(native) {
  const usable = native !== null && (typeof native === 'object' || typeof native === 'function');
  const missing = NAMES.filter((name) => !usable || typeof native[name] !== 'function');
  if (missing.length) return { missing };
  const api = {};
  for (const name of NAMES) api[name] = native[name];
  return { api: Object.freeze(api) };
}

function loadError(code, message, failures) {
  const err = new Error(message);
  err.code = code;
  Object.defineProperty(err, 'failures', { value: failures, enumerable: false });
  return err;
}

// Whether the file `candidate` names may be opened, and with which digest:
// { refused } (why not), or { expected } (the digest it must have, or null
// where none is known: its headers alone are looked at).
function admission(candidate, declaration) {
  const { file } = candidate;
  const stamped = (check) => {
    const refused = check();
    return refused ? { refused } : { expected: readStamp(file) };
  };
  if (declaration) {
    if (candidate.prebuilt) return { refused: 'not taken: a prebuilt file carries the default values' };
    return stamped(() => checkModule(file, { declaration, defaultsFile: DEFAULTS }));
  }
  if (candidate.built) return stamped(() => checkModule(file, { defaultsFile: DEFAULTS }));
  if (candidate.prebuilt) {
    const known = shippedDigests()[candidate.target];
    const usable = known && typeof known.sha256 === 'string' && Number.isInteger(known.size);
    return { expected: usable ? known : null, shipped: true };
  }
  // A named file: bound by its stamp where it has one, else looked at. A
  // stamp that is there but cannot be read, is not JSON, or has a stamp's
  // mark but not its fields, vouches for nothing; a record of another kind
  // under that name (the prebuild script's, in a checkout) says nothing of
  // values, and the file counts as one without a stamp.
  if (!fs.existsSync(stampPath(file))) return { expected: null };
  const stamp = readStamp(file);
  if (stamp) return stamped(() => checkModule(file, { defaultsFile: DEFAULTS, target: stamp.target }));
  let record = null;
  try {
    record = JSON.parse(fs.readFileSync(stampPath(file), 'utf8'));
  } catch {
    // refused below
  }
  if (record !== null && typeof record === 'object' && !('stamp' in record)) return { expected: null };
  return { refused: `its stamp ${stampPath(file)} cannot be read or is not a stamp` };
}

// Where the running app is: its entry script, or, where the entry script is
// none of the app's own (the package's command, node -e, the REPL), the
// current folder.
function entryPlaces() {
  const entry = (require.main && require.main.filename) || process.argv[1];
  const own = entry && path.resolve(entry).startsWith(__dirname + path.sep);
  if (entry && !own && fs.existsSync(entry)) return [entry];
  try {
    return [process.cwd()];
  } catch {
    return []; // the current folder is gone
  }
}

function load() {
  let declaration = null;
  let declarationFault = null;
  try {
    declaration = findDeclaration(__dirname, entryPlaces());
  } catch (err) {
    if (!(err instanceof DeclarationError)) throw err;
    declarationFault = err.message;
  }
  const own = Boolean(declaration || declarationFault);
  const failures = [];
  const queue = candidates(declaration);
  let switched = 0;
  for (let i = 0; i < queue.length; i++) {
    const candidate = queue[i];
    const { file, note } = candidate;
    // A build that switched the app to a new module set (and removed the old
    // one) between the look-up of the file and its opening: the new set's
    // file is tried in its place.
    const retried = () => {
      const now = candidate.own && switched < 3 ? appModulePath(declaration.app, declaration, hostTarget()) : file;
      if (now === file) return false;
      queue[i--] = { ...candidate, file: now };
      switched++;
      return true;
    };
    const { refused, expected, shipped } = declarationFault
      ? { refused: 'not taken: the app\'s declaration cannot be read' } : admission(candidate, declaration);
    if (refused) {
      if (retried()) continue;
      failures.push({ file, note, reason: refused });
      continue;
    }
    const opened = openModule(file, expected);
    if (!opened.exports && retried()) continue;
    if (!opened.exports) {
      const reason = shipped && opened.check === 'digest' ? `${opened.reason}; the package ships its digest` : opened.reason;
      failures.push({ file, note, reason, error: opened.error });
      continue;
    }
    const { api, missing } = pick(opened.exports);
    if (api) return api;
    failures.push({ file, note, reason: `not the tessavo-addon native module: it does not export ${missing.join(', ')}` });
  }
  const lines = failures.map((f) => `  ${f.file} (${f.note}): ${f.reason}`).join('\n');
  // A bundler that copied this entry into an app's bundle left the package's
  // files behind (lib/ here, the module files): no build helps there.
  if (!process.env.TESSAVO_ADDON_PATH && !fs.existsSync(path.join(__dirname, 'lib', 'module-file.js'))) {
    throw loadError('ERR_TESSAVO_ADDON_BUNDLED', `tessavo-addon: the package entry runs from a bundle (${__dirname} `
      + `holds none of the package's files), where no module file is found. Tried:\n${lines}\n`
      + 'Mark tessavo-addon external in the bundler (esbuild --external:tessavo-addon; webpack externals; Rollup '
      + 'external) and ship node_modules/tessavo-addon with the app.', failures);
  }
  if (own) {
    const what = declarationFault || `the app declares its own built-in values (${declaration.declared}, in `
      + `${declaration.manifest}), but no module built from them for this app loads`;
    throw loadError('ERR_TESSAVO_ADDON_NOT_BUILT', `tessavo-addon: ${what}. Tried:\n${lines}\n`
      + `Run ${BUILD} in the app's folder to build the module with them.`, failures);
  }
  const remedy = `To build it from source (CMake and a C++17 compiler), run ${BUILD} in the app`;
  throw loadError('ERR_TESSAVO_ADDON_LOAD', `tessavo-addon: could not load the native module ${FILE}. Tried:\n${lines}\n`
    + (process.env.TESSAVO_ADDON_PATH ? `${remedy}; or point TESSAVO_ADDON_PATH to a built ${FILE}.` : `${remedy}.`),
  failures);
}

module.exports = load();
