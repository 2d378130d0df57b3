'use strict';
// The package entry: loads the native module and hands out its ten functions.
//
// Where the module file comes from, first match wins:
//   1. the file named by the environment variable TESSAVO_ADDON_PATH (a
//      relative path counts from the current directory); when it is set, it
//      is the only file tried, so a test or an app that names a file never
//      runs another one by accident;
//   2. build/Release/tessavo-addon.node beside this file, made by a build
//      from source (`npm install` in a checkout, `npx cmake-js compile`);
//   3. prebuilds/<platform>-<arch>/tessavo-addon.node, the file shipped in the
//      package for the running platform and processor.
// A file that is missing or does not load is passed over for the next one;
// when none loads, the error lists every file tried and why each failed.
// The functions handed out are the native ones themselves, so a call costs
// nothing beyond the native call.

const fs = require('node:fs');
const path = require('node:path');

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

// The files to try, in order, each with a note on where it comes from.
function candidates() {
  const chosen = process.env.TESSAVO_ADDON_PATH;
  if (chosen) return [{ file: path.resolve(chosen), note: 'named by TESSAVO_ADDON_PATH' }];
  const target = `${process.platform}-${process.arch}`;
  return [
    { file: path.join(__dirname, 'build', 'Release', FILE), note: 'built from source' },
    { file: path.join(__dirname, 'prebuilds', target, FILE), note: `prebuilt for ${target}` },
  ];
}

// Why `file` did not load, in one line: the loader's message without the
// file name it starts with and the list of requiring files that Node adds.
function reasonOf(err, file) {
  if (err && err.code === 'MODULE_NOT_FOUND' && !fs.existsSync(file)) return 'no such file';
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

function remedy(fromEnv) {
  const build = 'To build it from source (CMake and a C++17 compiler), run '
    + '`npm rebuild tessavo-addon --build-from-source` in the app, or `npx cmake-js compile` in the package folder';
  return fromEnv ? `${build}; or point TESSAVO_ADDON_PATH to a built ${FILE}.` : `${build}.`;
}

function load() {
  const tried = candidates();
  const failures = [];
  for (const { file, note } of tried) {
    let native;
    try {
      native = require(file);
    } catch (err) {
      failures.push({ file, note, reason: reasonOf(err, file), err });
      continue;
    }
    const { api, missing } = pick(native);
    if (api) return api;
    failures.push({ file, note, reason: `not the tessavo native module: it does not export ${missing.join(', ')}` });
  }
  const lines = failures.map((f) => `  ${f.file} (${f.note}): ${f.reason}`);
  // The cause is the first failure of a file that exists, else the first.
  const telling = failures.find((f) => f.err && f.err.code !== 'MODULE_NOT_FOUND') || failures[0];
  throw new Error(`tessavo-addon: could not load the native module ${FILE}. Tried:\n${lines.join('\n')}\n`
    + remedy(Boolean(process.env.TESSAVO_ADDON_PATH)), telling.err ? { cause: telling.err } : undefined);
}

module.exports = load();
