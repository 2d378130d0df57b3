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
// In a workspace the package's place lies under the workspace's root (npm,
// Yarn and Bun hoist it to root/node_modules, pnpm keeps it in
// root/node_modules/.pnpm), while the app that declares is a member folder
// (root/apps/x). So the apps of the places a caller names first (the running
// app's entry script, the folder a command was started in) are asked
// before the one above the package: each counts only when it depends on
// this very copy of the package, that is when Node's lookup of the package
// from the app's folder ends in this package's folder.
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

// The package's name, which is also the key of its entry in an app's package.json.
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

const realpathOrNull = (file) => {
  try {
    return fs.realpathSync(file);
  } catch {
    return null;
  }
};

// Whether Node's lookup of the package from `app` ends in `packageDir`: the
// first node_modules/tessavo-addon in `app` or a folder above it, followed
// through links (pnpm's, a workspace's), is that folder.
function usesPackage(app, packageDir) {
  const own = realpathOrNull(packageDir);
  for (let dir = app; ; dir = path.dirname(dir)) {
    const found = path.join(dir, 'node_modules', KEY);
    if (fs.existsSync(found)) return own !== null && realpathOrNull(found) === own;
    if (path.dirname(dir) === dir) return false;
  }
}

// The declaration in the package.json of `app`, or null.
function declarationOf(app) {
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

// The app's declaration: { app, manifest, declared (as written), file
// (absolute) }, or null when no app declares. The apps of `places` (files or
// folders; empty ones are passed over) that depend on this copy of the
// package are asked first, in order, then the app above the package's
// place; the first that declares gives it. A declaration that is there but
// unusable throws a DeclarationError naming the package.json.
function findDeclaration(packageDir, places = []) {
  const apps = [];
  for (const place of places) {
    const app = place ? appFolder(place) : null;
    if (app && !apps.includes(app) && usesPackage(app, packageDir)) apps.push(app);
  }
  const own = appFolder(packageDir);
  if (own && !apps.includes(own)) apps.push(own);
  for (const app of apps) {
    const declaration = declarationOf(app);
    if (declaration) return declaration;
  }
  return null;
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
