'use strict';
// An app's own built-in values: which app is asking, and where it declares
// its settings file.
//
// The declaration sits in the app's own package.json, a path relative to it,
// and may name the folder of the app's module files (lib/app/app-modules.js):
//   "tessavo-addon": { "builtin": "config/tessavo.json", "modules": "tessavo" }
//
// Which app: an app is a folder whose package.json names this package (as a
// dependency of any kind, or by a declaration) and from which Node's lookup
// of the package ends in this very copy; the app of a place (a file or a
// folder) is the nearest such folder at or above it, and never one further
// up. The commands (`tessavo-addon build`, the install step) take the app of
// the folder they run in (or INIT_CWD's) and, where neither gives one, the
// app found from the package's own place: the nearest folder above it that
// names the package (also inside a node_modules folder: a global install, an
// app that is itself a dependency), else the nearest one outside every
// node_modules folder with a package.json. That covers npm, Yarn and Bun
// (app/node_modules/tessavo-addon), pnpm
// (app/node_modules/.pnpm/tessavo-addon@1.0.0/node_modules/tessavo-addon), a
// workspace member, and an app shell's app folder. The package entry asks
// declaringApps() whether the app of any of its places declares own values,
// and refuses to load there (index.js); an app's own values are loaded by the
// app's own entry (lib/app/app-entry.js), which its folder names.

const fs = require('node:fs');
const path = require('node:path');
// The one reader, loaded when a package.json is read.
const readJsonFile = (file) => require('../json-text').readJsonFile(file);

// The package's name, which is also the key of its entry in an app's package.json.
const KEY = 'tessavo-addon';

const insideNodeModules = (dir) => dir.split(/[\\/]/).includes('node_modules');

// A folder's package.json, parsed, or null (none, or not JSON). Most
// folders have none: they are asked without an error thrown.
const readManifest = (dir) => {
  const file = path.join(dir, 'package.json');
  if (!fs.existsSync(file)) return null;
  try {
    return readJsonFile(file);
  } catch {
    return null;
  }
};

const DEPENDENCY_FIELDS = ['dependencies', 'devDependencies', 'optionalDependencies', 'peerDependencies'];

// Whether the package.json in `dir` names this package.
function namesPackage(dir) {
  const pkg = readManifest(dir);
  if (pkg === null || typeof pkg !== 'object' || pkg.name === KEY) return false;
  return KEY in pkg || DEPENDENCY_FIELDS.some((f) => pkg[f] && typeof pkg[f] === 'object' && KEY in pkg[f]);
}

// The nearest folder outside every node_modules folder with a package.json,
// at or above `packageDir`, or null.
function appFolder(packageDir) {
  for (let dir = path.resolve(packageDir); ; dir = path.dirname(dir)) {
    if (!insideNodeModules(dir) && fs.existsSync(path.join(dir, 'package.json'))) return dir;
    if (path.dirname(dir) === dir) return null;
  }
}

// The app of the package in `packageDir`, from its place: the nearest folder
// above it that names the package, else appFolder().
function appAbove(packageDir) {
  const start = path.resolve(packageDir);
  for (let dir = path.dirname(start); ; dir = path.dirname(dir)) {
    if (namesPackage(dir)) return dir;
    if (path.dirname(dir) === dir) break;
  }
  return appFolder(start);
}

// The app of a place (a file or folder): the nearest folder at or above it
// that names the package and resolves it to `packageDir`, or null.
// `seen` (a Map of folder to its app, or null) may be shared between calls
// for one package folder, so that places in one app are walked once.
function appOfPlace(place, packageDir, seen = new Map()) {
  let dir = path.resolve(place);
  const stat = fs.statSync(dir, { throwIfNoEntry: false });
  if (!stat || !stat.isDirectory()) dir = path.dirname(dir);
  const walked = [];
  let app = null;
  for (; ; dir = path.dirname(dir)) {
    if (seen.has(dir)) {
      app = seen.get(dir);
      break;
    }
    walked.push(dir);
    if (namesPackage(dir) && usesPackage(dir, packageDir)) {
      app = dir;
      break;
    }
    if (path.dirname(dir) === dir) break;
  }
  for (const d of walked) seen.set(d, app);
  return app;
}

class DeclarationError extends Error {}

// The system's own realpath (one call, where the script one looks at each
// part of the path), but on Windows, where the two can name a drive
// differently.
const realpath = process.platform === 'win32' ? fs.realpathSync : fs.realpathSync.native;

const realpathOrNull = (file) => {
  try {
    return realpath(file);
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
  if (!app) return null;
  const manifest = path.join(app, 'package.json');
  let pkg;
  try {
    pkg = readJsonFile(manifest);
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
  const { modules } = entry;
  if (modules !== undefined && (typeof modules !== 'string' || modules.trim() === '')) {
    throw new DeclarationError(`the "modules" of the "${KEY}" entry of ${manifest} must name a folder of the app, `
      + 'e.g. "tessavo"');
  }
  modulesFolderFault(app, manifest, modules);
  return { app, manifest, declared: builtin, file: path.resolve(app, builtin), modules, targets: entry.targets };
}

// The folder of an app's modules unless its declaration names another.
const MODULES_FOLDER = 'tessavo';

// Throws a DeclarationError unless the app's modules folder (`modules` as
// declared, or the default) lies inside the app and is no link, nor inside
// one: a module found through a link or outside the app would be another
// tree's, whatever its stamp says of the app.
function modulesFolderFault(app, manifest, modules) {
  const rel = path.relative(app, path.resolve(app, modules === undefined ? MODULES_FOLDER : modules));
  if (rel === '' || rel === '..' || rel.startsWith(`..${path.sep}`) || path.isAbsolute(rel)) {
    throw new DeclarationError(`the "modules" of the "${KEY}" entry of ${manifest} must name a folder inside the app, `
      + `e.g. "tessavo", not ${JSON.stringify(modules)}`);
  }
  let dir = app;
  for (const part of rel.split(path.sep)) {
    dir = path.join(dir, part);
    let link;
    try {
      link = fs.lstatSync(dir).isSymbolicLink();
    } catch {
      return; // not there yet: a build makes it
    }
    if (link) {
      throw new DeclarationError(`the app's modules folder ${path.resolve(app, rel)} (${manifest}) goes through the `
        + `link ${dir}: it must be a folder of the app itself`);
    }
  }
}

// The app's declaration: { app, manifest, declared (as written), file
// (absolute), modules (as written, or undefined), targets (as written, or
// undefined; lib/app/build-targets.js reads them) }, or null when the app
// declares nothing. The first of `places` (files or folders; empty ones are
// passed over) that lies in an app using this copy of the package gives the
// app; where none does, the app above the package's place. A declaration
// that is there but unusable throws a DeclarationError naming the
// package.json.
function findDeclaration(packageDir, places = []) {
  return declarationOf(whichApp(packageDir, places));
}

// The app folder findDeclaration() asks, or null.
function whichApp(packageDir, places = []) {
  for (const place of places) {
    const app = place ? appOfPlace(place, packageDir) : null;
    if (app) return app;
  }
  return appAbove(packageDir);
}

// How an app names its settings file: relative to the app, forward slashes.
const appRelative = (app, file) => path.relative(app, file).split(path.sep).join('/');

// The apps that declare own values among the apps of `places` (files or
// folders; empty ones are passed over): each place's app (appOfPlace: the
// nearest folder at or above it that names the package and resolves it to
// this copy, and no folder above that one) with its declaration, or with the
// DeclarationError of a declaration it cannot use. The package entry refuses
// to hand out the defaults where one of them is found.
function declaringApps(packageDir, places) {
  const found = [];
  const seen = new Map();
  for (const place of places) {
    const app = place ? appOfPlace(place, packageDir, seen) : null;
    if (!app || found.some((f) => f.app === app)) continue;
    try {
      const declaration = declarationOf(app);
      if (declaration) found.push({ app, declaration });
    } catch (err) {
      if (!(err instanceof DeclarationError)) throw err;
      found.push({ app, error: err });
    }
  }
  return found;
}

module.exports = {
  KEY, MODULES_FOLDER, appFolder, appAbove, whichApp, findDeclaration, declarationOf, declaringApps, DeclarationError,
  appRelative, readManifest,
};
