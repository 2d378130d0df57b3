'use strict';
// The package entry: loads the native module and hands out its ten functions.
//
// Where the module file comes from, first match wins:
//   1. the file named by the environment variable TESSAVO_ADDON_PATH (a
//      relative path counts from the current directory); when it is set, it
//      is the only file tried, so a test or an app that names a file never
//      runs another one by accident;
//   2. build/Release/tessavo-addon.node beside this file, made by a build
//      from source (`npx tessavo-addon build`, the install step);
//   3. prebuilds/<platform>-<arch>/tessavo-addon.node, the file shipped in the
//      package for the running platform and processor.
// An app that declares its own built-in values (package.json
// "tessavo-addon": { "builtin": FILE }, see lib/app-values.js) never gets the
// prebuilt file, which carries the package's default values, and gets a
// module file only when the stamp beside it shows it was built from the
// declared values.
//
// Each file is looked at before it is loaded (lib/module-file.js): a file cut
// short, or one for another system or processor, is refused rather than
// handed to the system loader. A file that is refused or does not load is
// passed over for the next one; when none loads, the error (code
// ERR_TESSAVO_ADDON_LOAD, or ERR_TESSAVO_ADDON_NOT_BUILT for an app with its
// own values) lists every file tried and why, and `err.failures` holds each
// one's { file, note, reason, error } with the loader's own error, if any.
// The functions handed out are the native ones themselves, so a call costs
// nothing beyond the native call.

const path = require('node:path');
const { moduleFileFault } = require('./lib/module-file');
const { findDeclaration, DeclarationError, stampFault } = require('./lib/app-values');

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

// The files to try, in order, each with a note on where it comes from.
function candidates() {
  const chosen = process.env.TESSAVO_ADDON_PATH;
  if (chosen) return [{ file: path.resolve(chosen), note: 'named by TESSAVO_ADDON_PATH' }];
  const target = `${process.platform}-${process.arch}`;
  return [
    { file: path.join(__dirname, 'build', 'Release', FILE), note: 'built from source' },
    { file: path.join(__dirname, 'prebuilds', target, FILE), note: `prebuilt for ${target}`, prebuilt: true },
  ];
}

// Why `file` did not load, in one line: the loader's message without the
// file name it starts with and the list of requiring files that Node adds.
function reasonOf(err, file) {
  const text = err && typeof err.message === 'string' ? err.message : String(err);
  // Windows adds a line with the file's long path (\\?\C:\...).
  const lines = text.split('\nRequire stack:')[0].split(/\r?\n/).map((l) => l.trim())
    .filter((l) => l && l !== file && l !== `\\\\?\\${file}`);
  const reason = lines.join(' ');
  return reason.startsWith(`${file}: `) ? reason.slice(file.length + 2) : reason;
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

// Why this package may not take `candidate` although it might load, or null.
function refusal(candidate, declaration) {
  if (declaration && candidate.prebuilt) return 'not taken: a prebuilt file carries the default values';
  // Node hands a file named *.node to the system loader and runs any other as
  // JavaScript, so only the former has headers to look at.
  const fault = moduleFileFault(candidate.file);
  if (fault === 'no such file' || (fault && path.extname(candidate.file) === '.node')) return fault;
  return declaration ? stampFault(candidate.file, declaration, path.join(__dirname, 'config', 'builtin.json')) : null;
}

// Where the running app may be, for an app in a workspace (lib/app-values.js):
// its entry script and the current folder. A place counts only when its app
// depends on this very copy of the package.
function entryPlaces() {
  let cwd = null;
  try {
    cwd = process.cwd();
  } catch {
    // the current folder is gone
  }
  return [require.main && require.main.filename, process.argv[1], cwd];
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
  for (const candidate of candidates()) {
    const { file, note } = candidate;
    const refused = declarationFault ? 'not taken: the app\'s declaration cannot be read' : refusal(candidate, declaration);
    if (refused) {
      failures.push({ file, note, reason: refused });
      continue;
    }
    let native;
    try {
      native = require(file);
    } catch (err) {
      failures.push({ file, note, reason: reasonOf(err, file), error: err });
      continue;
    }
    const { api, missing } = pick(native);
    if (api) return api;
    failures.push({ file, note, reason: `not the tessavo-addon native module: it does not export ${missing.join(', ')}` });
  }
  const lines = failures.map((f) => `  ${f.file} (${f.note}): ${f.reason}`).join('\n');
  if (own) {
    const what = declarationFault || `the app declares its own built-in values (${declaration.declared}, in `
      + `${declaration.manifest}), but no module built from them loads`;
    throw loadError('ERR_TESSAVO_ADDON_NOT_BUILT', `tessavo-addon: ${what}. Tried:\n${lines}\n`
      + `Run ${BUILD} in the app's folder to build the module with them.`, failures);
  }
  const remedy = `To build it from source (CMake and a C++17 compiler), run ${BUILD} in the app`;
  throw loadError('ERR_TESSAVO_ADDON_LOAD', `tessavo-addon: could not load the native module ${FILE}. Tried:\n${lines}\n`
    + (process.env.TESSAVO_ADDON_PATH ? `${remedy}; or point TESSAVO_ADDON_PATH to a built ${FILE}.` : `${remedy}.`),
  failures);
}

module.exports = load();
