'use strict';
// An app's own entry: the small files `tessavo-addon build` writes into the
// app's modules folder (<app>/tessavo/index.js, index.mjs, index.d.ts), and
// the loader they call, `require('tessavo-addon/app').load(__dirname)`.
//
// The app imports its own values from its own tree, by a path that names the
// folder: require('./tessavo') or, with
//   "imports": { "#tessavo": "./tessavo/index.js" }
// in its package.json, require('#tessavo') from any of its files (Node
// resolves a # name by the importing file's own package, which is the app).
// So no hoisting, store, test runner, process manager or worker changes which
// app's module is loaded: the entry's own folder says it.
//
// load(dir): the app is the nearest folder above `dir` with a package.json
// (never one further up: an app is not another app's); it must declare its
// values and name `dir` as its modules folder. The module for the running
// target (lib/trust/trust.js appModulePath) is taken only when the trust table
// passes it: its bytes have its stamp's digest, the stamp was made for this
// app, this target and this version of the package, and, where the settings
// file is there, the module's values room is the room sealed from it now.
// TESSAVO_ADDON_PATH names another module file, which must pass the same
// checks. Anything else throws ERR_TESSAVO_ADDON_NOT_BUILT with the reason
// and the command that makes the module. The functions handed out are the
// native ones themselves.
//
// The entry texts are the same for every app and every build: no value, no
// digest and no path in them, so they can be committed and reviewed.

const fs = require('node:fs');
const path = require('node:path');
const { declarationOf, declaringApps, DeclarationError } = require('./app-values');
// The trust table (lib/trust/trust.js) says where the app's module lies and what
// it must pass; lib/app/app-modules.js, which writes modules, is not on the way.
const { appModulePath, check, modulesFolder, REFRESH, wasmWanted, WASM_TARGET, hostTarget,
  prebuiltPath } = require('../trust/trust');
const { openModule } = require('../trust/open-module');

const NAMES = ['getPK', 'md5', 'getPlaySignature', 'getScoreSignature', 'getXD', 'testRC6Decrypt', 'testRC6Encrypt',
  'getSignKey', 'getChatroomSignKey', 'test'];
const BUILD = 'npx tessavo-addon build';

const ENTRY_JS = `'use strict';
// This app's own tessavo-addon functions, with the app's own built-in values:
// the module in this folder for the running platform, checked before it is
// loaded. Written by \`npx tessavo-addon build\`, the same for every app and
// every build. Import it as require('#tessavo'), with
//   "imports": { "#tessavo": "./tessavo/index.js" }
// in the app's package.json, or by its relative path.
const {
  getPK, md5, getPlaySignature, getScoreSignature, getXD, testRC6Decrypt, testRC6Encrypt, getSignKey,
  getChatroomSignKey, test,
} = require('tessavo-addon/app').load(__dirname);

module.exports = {
  getPK, md5, getPlaySignature, getScoreSignature, getXD, testRC6Decrypt, testRC6Encrypt, getSignKey,
  getChatroomSignKey, test,
};
`;

const ENTRY_MJS = `// This app's own tessavo-addon functions for ES modules: the same as
// index.js beside this file, as named exports and as the default export.
// Written by \`npx tessavo-addon build\`.
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const {
  getPK,
  md5,
  getPlaySignature,
  getScoreSignature,
  getXD,
  testRC6Decrypt,
  testRC6Encrypt,
  getSignKey,
  getChatroomSignKey,
  test,
} = addon;

export default addon;
`;

const ENTRY_DTS = `// Types of this app's own tessavo-addon functions: those of the package.
// Written by \`npx tessavo-addon build\`.
import tessavo = require('tessavo-addon');

export = tessavo;
`;

// The entry files, by name, with their texts.
const ENTRY_FILES = { 'index.js': ENTRY_JS, 'index.mjs': ENTRY_MJS, 'index.d.ts': ENTRY_DTS };

class AppEntryError extends Error {}

function entryError(message, failures = []) {
  const err = new AppEntryError(`tessavo-addon: ${message}`);
  err.code = 'ERR_TESSAVO_ADDON_NOT_BUILT';
  Object.defineProperty(err, 'failures', { value: failures, enumerable: false });
  return err;
}

// The app whose modules folder `dir` is: the nearest folder above it with a
// package.json, or null.
function appOf(dir) {
  for (let d = path.dirname(dir); ; d = path.dirname(d)) {
    if (fs.existsSync(path.join(d, 'package.json'))) return d;
    if (path.dirname(d) === d) return null;
  }
}

// The app's modules to try, in order: this machine's, and the WebAssembly
// build's where no native file fits the host (after the native one, or in
// its place where the host cannot load one: musl, or TESSAVO_ADDON_WASM).
function ownModules(app, declaration) {
  const native = { file: appModulePath(app, declaration), note: 'the app\'s own module' };
  const wanted = wasmWanted({ nativeFile: prebuiltPath(hostTarget()) });
  if (!wanted) return [native];
  const wasm = { file: appModulePath(app, declaration, WASM_TARGET), note: `the app's own module, ${wanted.why}`,
    target: WASM_TARGET };
  return wanted.passOver ? [wasm] : [native, wasm];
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

function load(dir) {
  const folder = path.resolve(dir);
  const app = appOf(folder);
  if (!app) throw entryError(`no app's package.json above ${folder}, whose modules this entry loads`);
  let declaration;
  try {
    declaration = declarationOf(app);
  } catch (err) {
    if (err instanceof DeclarationError) throw entryError(`${err.message}. Then run \`${BUILD}\` in ${app}.`);
    throw err;
  }
  if (!declaration) {
    throw entryError(`the app ${app} declares no own built-in values in its package.json ("tessavo-addon": { `
      + '"builtin": FILE }), so this entry has no module to load; an app that declares none uses '
      + 'require(\'tessavo-addon\')');
  }
  const own = modulesFolder(app, declaration);
  if (own !== folder) {
    throw entryError(`this entry lies in ${folder}, but the app ${app} keeps its modules in ${own}: run \`${BUILD}\` `
      + 'there and import the entry it writes');
  }
  const chosen = process.env.TESSAVO_ADDON_PATH;
  const tries = chosen ? [{ file: path.resolve(chosen), note: 'named by TESSAVO_ADDON_PATH',
    target: path.extname(chosen) === '.wasm' ? WASM_TARGET : undefined }] : ownModules(app, declaration);
  const defaultsFile = path.join(__dirname, '..', '..', 'config', 'builtin.json');
  const failures = [];
  // A build that switched the app to a new module set (and removed the old
  // one) between the look-up of a file and its opening: the new set's file
  // is tried in its place, a few times at most.
  let switched = 0;
  for (let i = 0; i < tries.length; i++) {
    const { file, note, target } = tries[i];
    const retried = () => {
      if (chosen || switched >= 3) return false;
      const now = appModulePath(app, declaration, target);
      if (now === file) return false;
      tries[i] = { ...tries[i], file: now };
      i--;
      switched++;
      return true;
    };
    // Checked as the trust table checks an app's module (its stamp's app,
    // target and version, its bytes against the stamp's digest, its room
    // against the settings file where it is there), read once: the bytes
    // checked are the bytes opened, through process.dlopen (or the
    // WebAssembly loader) only.
    const { fault, bytes, look } = check(chosen ? 'named' : 'app', file, { declaration, defaultsFile,
      ...(target ? { target } : {}) });
    if (fault) {
      if (retried()) continue;
      failures.push({ file, note, reason: fault });
      continue;
    }
    const opened = openModule(file, { bytes }, { look });
    if (!opened.exports && retried()) continue;
    if (!opened.exports) {
      failures.push({ file, note, reason: opened.reason, error: opened.error });
      continue;
    }
    const { api, missing } = pick(opened.exports);
    if (api) return api;
    failures.push({ file, note, reason: `not the tessavo-addon native module: it does not export ${missing.join(', ')}` });
  }
  const remedy = failures.some((f) => f.reason.includes(REFRESH))
    ? `Run \`${REFRESH}\` in the app's folder to make its modules.`
    : buildRemedy(declaration, tries[0].target);
  throw entryError(`the app declares its own built-in values (${declaration.declared}, in ${declaration.manifest}), `
    + `but no module built from them for this app loads.\n${failures.map((f) => `  ${f.file} (${f.note}): ${f.reason}\n`)
      .join('')}${remedy}`, failures);
}

// What to run for an app whose own module does not load: the command for
// this machine's target, in the app's folder where the settings file is
// there, else on a machine that has it (a shipped app has no settings file).
function buildRemedy(declaration, target = hostTarget()) {
  const command = `\`${BUILD} --target ${target}\``;
  if (fs.existsSync(declaration.file)) return `Run ${command} in the app's folder to build the module with them.`;
  const folder = path.dirname(path.relative(declaration.app, appModulePath(declaration.app, declaration, target)));
  return `The settings file ${declaration.declared} is not here: run ${command} in the app's folder where it is, `
    + `and ship ${folder.split(path.sep).join('/')}/ with the app.`;
}

// For the package's own commands (`tessavo-addon md5`, `verify`): where the
// app of the current folder (or of the install) declares own values, its
// functions as its entry loads them and the module file, else null.
function commandLineApp(packageDir) {
  const [declaring] = declaringApps(packageDir, [process.cwd(), process.env.INIT_CWD]);
  if (!declaring) return null;
  if (declaring.error) throw entryError(declaring.error.message);
  const { app, declaration } = declaring;
  const chosen = process.env.TESSAVO_ADDON_PATH;
  return { api: load(modulesFolder(app, declaration)),
    file: chosen ? path.resolve(chosen) : appModulePath(app, declaration) };
}

// For `tessavo-addon verify --target TARGET`: the module file of the app of
// the current folder (or of the install) for `target`, in its current set.
function appModuleFor(packageDir, target) {
  const [declaring] = declaringApps(packageDir, [process.cwd(), process.env.INIT_CWD]);
  if (!declaring) {
    throw entryError(`--target ${target} names a module of an app with its own values, and the app of ${process.cwd()} `
      + 'declares none: name the file with --module PATH');
  }
  if (declaring.error) throw entryError(declaring.error.message);
  return appModulePath(declaring.app, declaring.declaration, target);
}

module.exports = { load, commandLineApp, appModuleFor, ENTRY_FILES, NAMES };
