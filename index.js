'use strict';
// The package entry: loads the native module and hands out its ten functions.
//
// The module file is build/Release/tessavo-addon.node next to this file (made
// by `npm install` or `npx cmake-js compile`), or the file named by the
// environment variable TESSAVO_ADDON_PATH (a relative path counts from the
// current directory). The functions handed out are the native ones
// themselves, so a call costs nothing beyond the native call.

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

function modulePath() {
  const chosen = process.env.TESSAVO_ADDON_PATH;
  if (chosen) return { file: path.resolve(chosen), fromEnv: true };
  return { file: path.join(__dirname, 'build', 'Release', 'tessavo-addon.node'), fromEnv: false };
}

// The loader's message without the list of requiring files that Node adds.
function reasonOf(err) {
  const text = err && typeof err.message === 'string' ? err.message : String(err);
  return text.split('\nRequire stack:')[0].trim().replace(/\s*\n\s*/g, ' ');
}

function hint(fromEnv) {
  const build = 'Build it with `npm install` in the package folder or `npx cmake-js compile`';
  return fromEnv ? `${build}, or point TESSAVO_ADDON_PATH to a built tessavo-addon.node.` : `${build}.`;
}

function load() {
  const { file, fromEnv } = modulePath();
  const where = fromEnv ? `${file} (named by TESSAVO_ADDON_PATH)` : file;
  let native;
  try {
    native = require(file);
  } catch (err) {
    throw new Error(`tessavo-addon: could not load the native module ${where}: ${reasonOf(err)}. ${hint(fromEnv)}`,
      { cause: err });
  }
  const usable = native !== null && (typeof native === 'object' || typeof native === 'function');
  const missing = NAMES.filter((name) => !usable || typeof native[name] !== 'function');
  if (missing.length) {
    throw new Error(`tessavo-addon: ${where} is not the tessavo native module: `
      + `it does not export ${missing.join(', ')}. ${hint(fromEnv)}`);
  }
  const api = {};
  for (const name of NAMES) api[name] = native[name];
  return Object.freeze(api);
}

module.exports = load();
