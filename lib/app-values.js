'use strict';
// An app's own built-in values: where the app declares its settings file, and
// the stamp beside a module file that says which values it was built from.
//
// The declaration sits in the app's own package.json, a path relative to it:
//   "tessavo-addon": { "builtin": "config/tessavo.json" }
// The app is found from the installed package's place: the nearest folder
// above it (or the package folder itself, in a checkout) that lies outside
// every node_modules folder and has a package.json. That is the app under
// npm, Yarn and Bun (app/node_modules/tessavo-addon), under pnpm
// (app/node_modules/.pnpm/tessavo-addon@1.0.0/node_modules/tessavo-addon),
// and in an app shell's app folder (resources/app/node_modules/...).
//
// The stamp (FILE.stamp.json beside the module FILE) holds a keyed digest of
// the values, never the values: an HMAC-SHA256, under a key made afresh for
// each build, of the settings in one canonical form. With the settings file
// at hand the digest tells whether the module carries exactly its values;
// without it (a shipped app, which leaves the settings file out) the stamp
// still tells whether the module was built from the package's defaults, whose
// settings file ships in the package, and from which declared path.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const KEY = 'tessavo-addon';

const insideNodeModules = (dir) => dir.split(/[\\/]/).includes('node_modules');

// The app's folder for the package in `packageDir`, or null.
function appFolder(packageDir) {
  for (let dir = path.resolve(packageDir); ; dir = path.dirname(dir)) {
    if (!insideNodeModules(dir) && fs.existsSync(path.join(dir, 'package.json'))) return dir;
    if (path.dirname(dir) === dir) return null;
  }
}

class DeclarationError extends Error {}

// The app's declaration: { app, manifest, declared (as written), file
// (absolute) }, or null when the app declares nothing. A declaration that is
// there but unusable throws a DeclarationError naming the package.json.
function findDeclaration(packageDir) {
  const app = appFolder(packageDir);
  if (!app) return null;
  const manifest = path.join(app, 'package.json');
  let pkg;
  try {
    pkg = JSON.parse(fs.readFileSync(manifest, 'utf8').replace(/^\uFEFF/, ''));
  } catch {
    return null; // not the app's concern here: npm itself reports a broken package.json
  }
  if (pkg === null || typeof pkg !== 'object' || !(KEY in pkg)) return null;
  const entry = pkg[KEY];
  const builtin = entry !== null && typeof entry === 'object' ? entry.builtin : undefined;
  if (typeof builtin !== 'string' || builtin.trim() === '') {
    throw new DeclarationError(`the "${KEY}" entry of ${manifest} must be an object whose "builtin" names the `
      + 'settings file, e.g. { "builtin": "config/tessavo.json" }');
  }
  return { app, manifest, declared: builtin, file: path.resolve(app, builtin) };
}

// The settings as one canonical text (keys in order at every level), or null
// when the file cannot be read or is not JSON.
function canonicalSettings(file) {
  let value;
  try {
    value = JSON.parse(fs.readFileSync(file, 'utf8').replace(/^\uFEFF/, ''));
  } catch {
    return null;
  }
  const sorted = (v) => {
    if (Array.isArray(v)) return v.map(sorted);
    if (v === null || typeof v !== 'object') return v;
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]));
  };
  return JSON.stringify(sorted(value));
}

const digestOf = (key, canonical) => crypto.createHmac('sha256', Buffer.from(key, 'base64'))
  .update(canonical).digest('hex');

const stampPath = (moduleFile) => `${moduleFile}.stamp.json`;

// The stamp for a module sealed from `settingsFile`; `named` is how the app
// names that file (its path relative to the app, with forward slashes).
function makeStamp(settingsFile, named) {
  const canonical = canonicalSettings(settingsFile);
  if (canonical === null) throw new Error(`cannot read the settings file ${settingsFile} as JSON`);
  const key = crypto.randomBytes(16).toString('base64');
  return { builtin: named, key, digest: digestOf(key, canonical) };
}

function readStamp(moduleFile) {
  try {
    const stamp = JSON.parse(fs.readFileSync(stampPath(moduleFile), 'utf8'));
    const ok = stamp && typeof stamp.key === 'string' && typeof stamp.digest === 'string'
      && typeof stamp.builtin === 'string';
    return ok ? stamp : null;
  } catch {
    return null;
  }
}

// How an app names its settings file: relative to the app, forward slashes.
const appRelative = (app, file) => path.relative(app, file).split(path.sep).join('/');

// Why the module file was not built from the declared values, or null when
// it was (as far as can be told). `defaults` is the package's own settings
// file.
function stampFault(moduleFile, declaration, defaults) {
  const stamp = readStamp(moduleFile);
  if (!stamp) return 'no record of the settings file it was built from (no readable stamp beside it)';
  const matches = (file) => {
    const canonical = canonicalSettings(file);
    return canonical === null ? null : digestOf(stamp.key, canonical) === stamp.digest;
  };
  // The declared file's own values are right even where they are the defaults.
  const declared = matches(declaration.file);
  if (declared) return null;
  if (matches(defaults)) return 'built from the package\'s default values';
  if (declared === false) {
    return `built from other values than ${declaration.declared} holds now (sealed from ${stamp.builtin})`;
  }
  // No settings file here (a shipped app): the declared path must be the one sealed.
  const named = appRelative(declaration.app, declaration.file);
  return stamp.builtin === named ? null : `built from ${stamp.builtin}, not from ${named}`;
}

module.exports = {
  appFolder, findDeclaration, DeclarationError, makeStamp, readStamp, stampPath, stampFault, appRelative,
  canonicalSettings,
};
