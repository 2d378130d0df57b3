'use strict';
// The package entry: loads the package's own native module and hands out its
// ten functions, with the package's default built-in values.
//
// Which module file serves: build/Release/tessavo-addon.node when its stamp
// shows a build from the package's defaults, else
// prebuilds/<platform>-<arch>/tessavo-addon.node, checked against the digest
// that ships with it (prebuilds/digests.json). Nothing of any app: an app
// that declares its own built-in values (package.json "tessavo-addon": {
// "builtin": FILE }) loads them through its own entry, which `tessavo-addon
// build` writes beside its modules (lib/app/app-entry.js): require('#tessavo').
// Where the app of the script that requires this entry, of the entry script,
// of the current folder or of the install (INIT_CWD) declares own values,
// this entry throws ERR_TESSAVO_ADDON_OWN_VALUES with the line to use
// instead, and never hands out the defaults there.
//
// Where no native file fits the host (none ships for it, a musl system), or
// TESSAVO_ADDON_WASM=1 asks for it, the WebAssembly build takes the prebuilt
// file's place (lib/trust/wasm-module.js).
//
// The environment variable TESSAVO_ADDON_PATH names the one file to try
// instead (a relative path counts from the current directory), so a test or
// an app that names a file never runs another one by accident.
//
// Every file is opened by lib/trust/open-module.js, through the system loader
// alone (process.dlopen, never require, so no file runs as a script), and
// only after the checks the trust table (lib/trust/trust.js) gives its kind, read
// once: where a record vouches for its bytes (its stamp, the shipped
// digests), its bytes must have that digest, so a damaged file of full length
// is refused, not run; where none does (and for a named file all the same),
// its headers must show a whole shared library for this system and processor
// (lib/trust/module-file.js), so a script, a file cut short or one for another
// processor is refused with what it is. A file that
// is refused or does not load is passed over for the next one; when none
// loads, the error (code ERR_TESSAVO_ADDON_LOAD, ERR_TESSAVO_ADDON_BUNDLED
// for an entry copied into a bundle) lists every file tried and why, and
// `err.failures` holds each one's { file, note, reason, error } with the
// loader's own error, if any. The functions handed out are the native ones
// themselves, so a call costs nothing beyond the native call.

const fs = require('node:fs');
const path = require('node:path');
const { declaringApps, appRelative } = require('./lib/app/app-values');
const { openModule } = require('./lib/trust/open-module');
const trust = require('./lib/trust/trust');
const { NATIVE_FILE: FILE } = require('./lib/package-files');

// lib/app/app-modules.js, for the refusal's line; not on the way to a module.
const appModules = () => require('./lib/app/app-modules');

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

const BUILD = '`npx tessavo-addon build`';
// (An ES module bundle made from this entry has no __dirname: see load().)
const DEFAULTS = typeof __dirname === 'string' ? path.join(__dirname, 'config', 'builtin.json') : null;

// The files to try, in order, each with a note on where it comes from and
// how it is checked before loading.
function candidates() {
  const chosen = process.env.TESSAVO_ADDON_PATH;
  if (chosen) return [{ file: path.resolve(chosen), note: 'named by TESSAVO_ADDON_PATH', named: true }];
  const native = trust.hostTarget();
  const prebuilt = { file: path.join(__dirname, 'prebuilds', native, FILE), note: `prebuilt for ${native}`,
    prebuilt: true, target: native };
  const wasm = wasmFallback(prebuilt.file);
  const nativeToo = !(wasm && wasm.passOver);
  const built = { file: path.join(__dirname, 'build', 'Release', FILE), note: 'built from source', built: true };
  return [...(nativeToo ? [built, prebuilt] : []), ...(wasm ? [wasm.prebuilt] : [])];
}

// Where no native file fits this host (none ships for it, or this is a musl
// system), or TESSAVO_ADDON_WASM asks for it, the WebAssembly build serves
// after the native files, or in their place (passOver), as its prebuilt file
// (lib/trust/wasm-module.js): { prebuilt, passOver }, else null.
function wasmFallback(nativeFile) {
  const wanted = trust.wasmWanted({ nativeFile });
  const { WASM_TARGET } = trust;
  return wanted && { passOver: wanted.passOver, prebuilt: { file: trust.prebuiltPath(WASM_TARGET, __dirname),
    note: `prebuilt for ${WASM_TARGET}, ${wanted.why}`, prebuilt: true, target: WASM_TARGET } };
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

// Whether the file `candidate` names may be opened, as the trust table
// (lib/trust/trust.js) checks its kind: { refused } (why not), or { expected } for
// openModule (the bytes its checks passed, or null where no record vouches
// for them) and `look`, whether its headers are looked at first.
function admission(candidate) {
  const kind = candidate.built ? 'defaults' : candidate.prebuilt ? 'prebuilt' : 'named';
  const { fault, bytes, look } = trust.check(kind, candidate.file, { target: candidate.target, root: __dirname,
    defaultsFile: DEFAULTS });
  return fault ? { refused: fault } : { expected: bytes ? { bytes } : null, look };
}

// The places whose app may declare own values: the script that requires
// this entry, the entry script, the current folder, and the folder an
// install was started in.
function places() {
  const found = [module.parent && module.parent.filename, (require.main && require.main.filename) || process.argv[1]];
  try {
    found.push(process.cwd());
  } catch {
    // the current folder is gone
  }
  found.push(process.env.INIT_CWD);
  return found.filter((p) => p && !path.resolve(p).startsWith(__dirname + path.sep));
}

// The error for a process that an app with own values runs in.
function ownValuesError({ app, declaration, error }) {
  const manifest = path.join(app, 'package.json');
  const entry = declaration ? `./${appRelative(app, appModules().modulesFolder(app, declaration))}/index.js`
    : './tessavo/index.js';
  const err = new Error(`tessavo-addon: the app ${app} declares its own built-in values (${manifest}${
    error ? `, though not in a usable form: ${error.message}` : ''}), and require('tessavo-addon') gives only the `
    + 'package\'s defaults, so it is refused here. Take the app\'s own functions from its own entry instead: '
    + `require('#tessavo'), with "imports": { "#tessavo": "${entry}" } in ${manifest} (\`npx tessavo-addon build\` `
    + 'writes the entry).');
  err.code = 'ERR_TESSAVO_ADDON_OWN_VALUES';
  return err;
}

const BUNDLER_ADVICE = 'Mark tessavo-addon external in the bundler (esbuild --external:tessavo-addon; webpack '
  + 'externals; Rollup external) and ship node_modules/tessavo-addon with the app.';

// A bundle that can load no module file whatever lies beside it: under
// webpack the entry's require is webpack's (__webpack_require__ is
// webpack's own name, which no host defines), and an ES module bundle gives
// the entry no folder of its own.
function bundler() {
  if (typeof __webpack_require__ === 'function') return 'webpack bundled it';
  if (typeof __dirname !== 'string') return 'an ES module bundle, which gives the entry no folder of its own';
  return null;
}

function load() {
  const bundledBy = bundler();
  if (bundledBy) {
    throw loadError('ERR_TESSAVO_ADDON_BUNDLED', `tessavo-addon: the package entry runs from a bundle (${bundledBy}), `
      + `where no module file can be loaded.\n${BUNDLER_ADVICE}`, []);
  }
  const [declaring] = declaringApps(__dirname, places());
  if (declaring) throw ownValuesError(declaring);
  const failures = [];
  for (const candidate of candidates()) {
    const { file, note } = candidate;
    const { refused, expected, look } = admission(candidate);
    if (refused) {
      failures.push({ file, note, reason: refused });
      continue;
    }
    const opened = openModule(file, expected, { look });
    if (!opened.exports) {
      failures.push({ file, note, reason: opened.reason, error: opened.error });
      continue;
    }
    const { api, missing } = pick(opened.exports);
    if (api) return api;
    failures.push({ file, note, reason: `not the tessavo-addon native module: it does not export ${missing.join(', ')}` });
  }
  const lines = failures.map((f) => `  ${f.file} (${f.note}): ${f.reason}`).join('\n');
  // A bundler that copied this entry into an app's bundle left the package's
  // files behind (lib/ here, the module files): no build helps there.
  if (!process.env.TESSAVO_ADDON_PATH && !fs.existsSync(path.join(__dirname, 'lib', 'trust', 'module-file.js'))) {
    throw loadError('ERR_TESSAVO_ADDON_BUNDLED', `tessavo-addon: the package entry runs from a bundle (${__dirname} `
      + `holds none of the package's files), where no module file is found. Tried:\n${lines}\n${BUNDLER_ADVICE}`,
    failures);
  }
  const remedy = `To build it from source (CMake and a C++17 compiler), run ${BUILD} in the app`;
  throw loadError('ERR_TESSAVO_ADDON_LOAD', `tessavo-addon: could not load the native module ${FILE}. Tried:\n${lines}\n`
    + (process.env.TESSAVO_ADDON_PATH ? `${remedy}; or point TESSAVO_ADDON_PATH to a built ${FILE}.` : `${remedy}.`),
  failures);
}

module.exports = load();
