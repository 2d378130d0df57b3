'use strict';
// `tessavo-addon build [--builtin FILE] [--target TARGET]... [--from-source]`:
// makes the installed package's module with an app's own built-in values,
// run from the app's folder (`npx tessavo-addon build`), one module a target.
// The install step builds through here too.
//
// The targets (lib/app/build-targets.js): --target (repeatable; "all" for every
// target the package ships a prebuilt file for), else the "targets" the
// app's declaration lists, else the running platform. A target with a
// prebuilt file is made from it, on any machine and in a moment, with no
// compiler and no build tools: a copy of the file whose values room holds the
// app's values, sealed in script as the build's seal step seals them
// (lib/settings/builtin-settings.js, lib/settings/sealed-module.js); it is byte for byte what a
// build from source of those values gives, and it is made only from a file
// whose SHA-256 is the one the package ships for its target. A target
// without one, or the running platform with --from-source, is built from
// source, which only that target's own machine can do.
//
// The settings file: --builtin FILE (relative to the current folder), else
// TESSAVO_BUILTIN (relative to the folder the command was started in:
// INIT_CWD under a package manager's scripts), else the app's declaration
// (package.json "tessavo-addon": { "builtin": FILE }; in a workspace, the
// member app of the current folder, see lib/app/app-values.js), else the
// package's defaults, config/builtin.json.
//
// Where the modules go (lib/app/app-modules.js): an app that declares its
// values gets them in its own folder, <app>/tessavo/<platform>-<arch>/ (or the
// folder the declaration names), with the stamp that binds each to its bytes,
// its values and the app; the package folder never holds an app's values. A
// build with the package's defaults (a platform without a prebuilt file, a
// build asked for) goes to build/Release in the package, stamped as the
// defaults; a prebuilt file with the defaults serves as it is. Own values
// without a declaration are refused: no app would load the module. The
// settings file may be any file (--builtin, TESSAVO_BUILTIN: a mounted
// secret, say); one other than the declared file is named on the terminal,
// and the module serves where the declared file is absent or holds the same
// values.
//
// A build from source runs in a tree of its own in the system's temporary
// folder (removed afterwards: it holds the generated source), one per build,
// under the app's lock, so two builds for one app wait for each other. Only a
// module that built and carries the settings file's values (checked by
// `tessavo-addon verify`) is put in place, with its stamp, and every module
// of one build together as one new set (lib/app/app-modules.js): a failed build
// or a failed switch leaves the modules that were there and their stamps, and
// is reported once (cmake-js runs without its "full rebuild" retry, which
// would print every error twice).
//
// The build tools of a build from source, cmake-js and node-addon-api, are
// looked for in the app (its dev dependencies) and in the package; when
// neither has them, the message gives the command that adds them to the app.
// Exit status: 0 built, 1 the build failed or cannot run here, 2 bad input
// (an unreadable declaration or settings file, values the sealing step
// refuses, a target that cannot be made here).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseJsonText, readJsonFile } = require('../lib/json-text');
const { whichApp, findDeclaration, DeclarationError, appRelative, readManifest } = require('../lib/app/app-values');
const { putAppModules, putModule, makeStamp, modesLike, withLock, modulesFolder, currentSet, appModulePath, appName, roomBytes,
  hostTarget, accessFault, LockError, PutError } = require('../lib/app/app-modules');
const { planTargets, sealingCheck, fromPrebuilt, TargetError, PrebuiltError } = require('../lib/app/build-targets');
const { sealRoom } = require('../lib/settings/builtin-settings');
const { ENTRY_FILES } = require('../lib/app/app-entry');

const root = path.resolve(__dirname, '..');
const { NATIVE_FILE: MODULE } = require('../lib/package-files');
const TOOLS = [['cmake-js', 'bin/cmake-js'], ['node-addon-api', 'package.json']];

class BuildError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}
const badInput = (message) => new BuildError(message, 2);
const failed = (message) => new BuildError(message, 1);

// The settings file to seal and where that choice came from. A relative
// --builtin counts from `cwd`, a relative TESSAVO_BUILTIN from INIT_CWD (set
// by the package managers for their scripts), else from `startedIn`, else
// from `cwd`. Settings that are in no file (`--builtin -`: standard input;
// TESSAVO_BUILTIN_JSON: the variable holds the JSON itself, as a CI secret
// does) are held in memory: `source` is { text } and `file` names where they
// came from; they are never written anywhere, and no message shows them.
function chooseSettings({ builtin, env = process.env, cwd = process.cwd(), startedIn, stdin = 0 } = {}) {
  let declaration = null;
  const json = env.TESSAVO_BUILTIN_JSON;
  try {
    declaration = findDeclaration(root, [cwd, env.INIT_CWD]);
  } catch (err) {
    if (!(err instanceof DeclarationError)) throw err;
    if (builtin === undefined && !env.TESSAVO_BUILTIN && !json) throw badInput(err.message);
  }
  const app = declaration ? declaration.app : whichApp(root, [cwd, env.INIT_CWD]) || cwd;
  const pick = (file, from, source = file) => ({ file, from, source, app, declaration });
  const held = (name, from, text) => pick(name, from, { text });
  if (builtin === '-') {
    let text;
    try {
      text = fs.readFileSync(stdin, 'utf8');
    } catch (err) {
      throw badInput(`cannot read the settings from standard input (--builtin -): ${err.code || err.message}`);
    }
    return held('standard input', '--builtin -', text);
  }
  if (builtin !== undefined) {
    if (builtin === '') throw badInput('--builtin needs a settings file');
    return pick(path.resolve(cwd, builtin), 'named by --builtin');
  }
  if (json && env.TESSAVO_BUILTIN) {
    throw badInput('both TESSAVO_BUILTIN_JSON and TESSAVO_BUILTIN are set: set the one that holds the settings');
  }
  if (json) return held('TESSAVO_BUILTIN_JSON', 'the variable\'s JSON', json);
  if (env.TESSAVO_BUILTIN) {
    return pick(path.resolve(env.INIT_CWD || startedIn || cwd, env.TESSAVO_BUILTIN), 'named by TESSAVO_BUILTIN');
  }
  if (declaration) return pick(declaration.file, `declared in ${declaration.manifest}`);
  return pick(path.join(root, 'config', 'builtin.json'), 'the package\'s default values');
}

// The command that adds `names` to the app as dev dependencies, in the words
// of the package manager it uses.
function addCommand(app, names, env = process.env) {
  const own = readJsonFile(path.join(root, 'package.json'));
  const ranges = { ...own.dependencies, ...own.peerDependencies, ...own.devDependencies };
  const wanted = names.map((n) => (ranges[n] ? `${n}@${ranges[n]}` : n)).join(' ');
  const agent = String(env.npm_config_user_agent || '');
  const has = (f) => fs.existsSync(path.join(app, f));
  let manager = agent.split('/')[0];
  if (!['npm', 'pnpm', 'yarn', 'bun'].includes(manager)) {
    if (has('pnpm-lock.yaml')) manager = 'pnpm';
    else if (has('yarn.lock')) manager = 'yarn';
    else if (has('bun.lock') || has('bun.lockb')) manager = 'bun';
    else manager = 'npm';
  }
  return {
    npm: `npm install --save-dev ${wanted}`,
    pnpm: `pnpm add --save-dev ${wanted}`,
    yarn: `yarn add --dev ${wanted}`,
    bun: `bun add --dev ${wanted}`,
  }[manager];
}

// The build tools' files, from the app's dependencies or the package's own.
function findTools(app, env, flags = '') {
  const found = {};
  const missing = [];
  for (const [name, file] of TOOLS) {
    for (const dir of [app, root]) {
      try {
        found[name] = require.resolve(`${name}/${file}`, { paths: [dir] });
        break;
      } catch {
        // not there: the next place
      }
    }
    if (!found[name]) missing.push(name);
  }
  if (missing.length) {
    const err = failed(`the build tools ${missing.join(' and ')} are not installed; add them to the app (as dev `
      + `dependencies, which an app does not ship) with:\n  ${addCommand(app, missing, env)}\nthen run \`npx tessavo-addon build${flags}\`.`);
    err.missingTools = missing;
    throw err;
  }
  return found;
}

function checkCmake() {
  const r = spawnSync('cmake', ['--version'], { encoding: 'utf8' });
  if (r.error) {
    throw failed('CMake is not on the PATH: a build from source needs CMake 3.19 or newer and a C++17 compiler '
      + `(${r.error.code || r.error.message})`);
  }
}

// Reads the settings, once for the whole build: every check, the sealing
// and the stamp go by these bytes, so an edit saved while the build runs
// never leaves a module of one version of the file under a stamp made from
// another. Settings held in memory (`source` is { text }) are never read from
// a file. Tells bad input from a failed build.
function readSettings({ file, from, source }) {
  const held = typeof source === 'object';
  let bytes = held ? Buffer.from(source.text, 'utf8') : undefined;
  try {
    if (!held) bytes = fs.readFileSync(file);
  } catch (err) {
    // A file that is there but may not be read is no slip in its name: the build cannot run here.
    const denied = ['EACCES', 'EPERM'].includes(err.code);
    throw (denied ? failed : badInput)(`cannot read the settings file ${file} (${from}): ${accessFault(err)}`);
  }
  try {
    parseJsonText(bytes.toString('utf8'), `the settings ${held ? '' : 'file '}${file} (${from})`);
  } catch (err) {
    throw badInput(err.message);
  }
  return bytes;
}

// The settings checked and sealed as the build's seal step does it: {
// settings, warnings, room }, or a BuildError with every line of the refusal.
function sealed(file, bytes) {
  const check = sealingCheck(file, bytes);
  if (check.errors) {
    throw badInput(`the built-in values of ${file} cannot be sealed:\n  ${check.errors.join('\n  ')}\n`
      + 'Nothing was built. The module that was there is kept.');
  }
  return { ...check, room: sealRoom(check.settings) };
}

// The room of the settings file `file` as it is now, or null where it is
// not there or does not seal.
function roomNow(file) {
  try {
    const check = sealingCheck(file, fs.readFileSync(file));
    return check.errors ? null : sealRoom(check.settings);
  } catch {
    return null;
  }
}

const DEFAULTS = path.join(root, 'config', 'builtin.json');

// Where the module goes and how it is put there, for `settings`.
function destination(settings, log, warn) {
  const { declaration, file, room, defaults } = settings;
  const held = typeof settings.source === 'object';
  // The lock's waiting line, with the command's prefix like every other line.
  const onWait = (line) => log(`tessavo-addon build: ${line}`);
  if (declaration) {
    if (appName(declaration.app) === null) {
      throw badInput(`the app ${declaration.app} has no name in its package.json: an app's modules are made for the `
        + 'app of their name and serve no other, so give it one ("name": "my-app") and run the build again');
    }
    if (held || path.resolve(file) !== path.resolve(declaration.file)) {
      log(`tessavo-addon build: sealing ${file} (${settings.from}), not the declared ${declaration.declared}: the module `
        + `serves where ${declaration.declared} is absent or holds the same values`);
    }
    // Told once a module was written: before, there is none to refuse.
    const refusedLater = () => {
      if ((!held && path.resolve(file) === path.resolve(declaration.file)) || !fs.existsSync(declaration.file)) return;
      const there = roomNow(declaration.file);
      if (there && there.equals(room)) return;
      warn(`tessavo-addon build: warning: ${declaration.file} is there with other values, so the app refuses this `
        + 'module until it is gone or holds these values');
    };
    // Every module of one build goes into place together, as one new set,
    // with no more read bits than the settings file has (held settings, from
    // standard input or a variable: the owner's alone).
    return {
      lockDir: modulesFolder(declaration.app, declaration),
      onWait,
      refusedLater,
      putAll: (modules) => putAppModules({ app: declaration.app, declaration, modules, defaults,
        modes: held ? modesLike(null, 0o400) : modesLike(file), named: held ? file : appRelative(declaration.app, file),
        onWait }),
    };
  }
  if (!defaults) {
    throw badInput(`the app ${settings.app} declares no settings file, so no app would load a module sealed from `
      + `${file}: declare it in ${path.join(settings.app, 'package.json')} ("tessavo-addon": { "builtin": "FILE" }) `
      + 'and run `npx tessavo-addon build` there');
  }
  const target = path.join(root, 'build', 'Release', MODULE);
  return {
    lockDir: path.join(root, 'build'),
    onWait,
    put: (built) => putModule({ file: target, from: built, lockDir: path.join(root, 'build'), onWait,
      modes: modesLike(file), stampOf: (bytes) => makeStamp({ bytes, defaults: true, app: null,
        named: 'config/builtin.json' }) }).module,
  };
}

// The modules of the targets with a prebuilt file, made from those files
// (each checked against the digest the package ships for it first): [{
// target, bytes }], nothing written yet.
function fromPrebuiltFiles(settings, where, targets, log, warn) {
  if (!targets.length) return [];
  if (!where.putAll) {
    // The package's own defaults: its prebuilt files carry them already.
    for (const target of targets) {
      log(`tessavo-addon build: the package's prebuilt file for ${target} carries its default values and serves as `
        + 'it is; nothing to make');
    }
    return [];
  }
  return targets.map((target) => ({ target, bytes: fromPrebuilt(root, target, settings.settings).bytes }));
}

// Makes the modules; returns { settings, module, modules } (module: the
// first one written) or throws a BuildError. `log` gets each line meant for
// the user, `warn` each warning of the sealing step (values it seals all the
// same, such as two equal constants), which would otherwise stay in the
// build's output. `targets` and `fromSource` are --target and --from-source; with
// `skipUnmakeable` (the install step), a target that cannot be made here is
// named and left out instead of failing the build, and with `hostFromSource`
// this machine's module is built from source.
function build(options = {}) {
  const log = options.log || ((line) => console.log(line));
  const warn = options.warn || ((line) => console.error(line));
  const env = options.env || process.env;
  const chosen = chooseSettings({ ...options, env });
  const bytes = readSettings(chosen);
  const settings = { ...chosen, ...sealed(chosen.file, bytes), bytes };
  settings.defaults = settings.room.equals(roomNow(DEFAULTS) || Buffer.alloc(0));
  let plan;
  try {
    // Without --target, every target whose module is in the app's folder
    // already is made anew too, so no target is left with an old module.
    const refresh = options.targets && options.targets.length ? [] : presentTargets(settings.declaration);
    plan = planTargets({ root, targets: options.targets || [], fromSource: Boolean(options.fromSource),
      declaration: settings.declaration, also: refresh, note: (line) => log(`tessavo-addon build: ${line}`),
      skip: options.skipUnmakeable ? (line) => log(`tessavo-addon build: ${line}`) : null,
      hostFromSource: Boolean(options.hostFromSource) });
  } catch (err) {
    if (err instanceof TargetError) throw badInput(err.message);
    throw err;
  }
  const where = destination(settings, log, warn);
  for (const line of settings.warnings) warn(line);
  const prebuilt = plan.filter((p) => p.how === 'prebuilt').map((p) => p.target);
  const fromSource = plan.some((p) => p.how === 'source');
  // The build's seal step reads a file, and these settings are in none
  // (their faults are told first, as for any other build).
  if (fromSource && typeof settings.source === 'object') {
    throw badInput(`a build from source seals a settings file, and the settings ${settings.file} are in none: `
      + 'name a file with --builtin FILE (a mounted secret, say) for this build. Nothing was built.');
  }
  const tools = fromSource ? findTools(settings.app, env, options.fromSource ? ' --from-source' : '') : null;
  if (fromSource) checkCmake();
  // Under the app's lock from the first read of a prebuilt file to the
  // switch, so that two builds make and put their modules one after the other.
  const locked = () => {
    const made = fromPrebuiltFiles(settings, where, prebuilt, log, warn);
    const sealedInto = (modules) => {
      for (const { target } of made) {
        log(`tessavo-addon build: sealed the built-in values from ${settings.file} into a copy of the package's `
          + `prebuilt file for ${target}; nothing was compiled`);
      }
      for (const module of modules) log(`tessavo-addon build: wrote ${module}`);
      return modules;
    };
    if (!where.putAll) return fromSource ? [buildLocked(settings, tools, env, log, warn, where.put)] : [];
    if (!fromSource) return made.length ? sealedInto(where.putAll(made)) : [];
    return buildLocked(settings, tools, env, log, warn,
      (built) => sealedInto(where.putAll([...made, { target: hostTarget(), file: built }])));
  };
  try {
    const modules = (where.putAll && prebuilt.length) || fromSource
      ? withLock(where.lockDir, locked, { onWait: where.onWait }) : locked();
    if (settings.declaration) writeEntry(settings.declaration, log);
    if (modules.length && where.refusedLater) where.refusedLater();
    return { settings: settings.file, defaults: settings.defaults, module: modules[0], modules };
  } catch (err) {
    if (err instanceof LockError || err instanceof PutError || err instanceof PrebuiltError) throw failed(err.message);
    throw err;
  }
}

// The targets whose module is in the app's modules folder now.
function presentTargets(declaration) {
  if (!declaration) return [];
  let names = [];
  try {
    names = fs.readdirSync(currentSet(modulesFolder(declaration.app, declaration)));
  } catch {
    // no folder yet
  }
  const { prebuiltTargets } = require('../lib/settings/sealed-module');
  const candidates = new Set([...prebuiltTargets(root), ...names, hostTarget()]);
  return [...candidates].filter((t) => /^[a-z0-9]+-[a-z0-9]+$/.test(t)
    && fs.existsSync(appModulePath(declaration.app, declaration, t))).sort();
}

// The app's own entry (lib/app/app-entry.js) in its modules folder: each file
// written where it is missing or differs, through a temporary name. Where
// the app's package.json has no "#tessavo" import, the line to add is shown.
function writeEntry(declaration, log) {
  const folder = modulesFolder(declaration.app, declaration);
  for (const [name, text] of Object.entries(ENTRY_FILES)) {
    const file = path.join(folder, name);
    let there = null;
    try {
      there = fs.readFileSync(file, 'utf8');
    } catch {
      // not there yet
    }
    if (there === text) continue;
    const part = path.join(folder, `.${name}.${process.pid}.part`);
    fs.writeFileSync(part, text);
    fs.renameSync(part, file);
  }
  const pkg = readManifest(declaration.app);
  const entry = `./${appRelative(declaration.app, path.join(folder, 'index.js'))}`;
  log(`tessavo-addon build: the app's own entry is ${path.join(folder, 'index.js')}: its code takes the functions `
    + `from there, require('${entry}'), not from require('tessavo-addon')`);
  if (!(pkg && pkg.imports && typeof pkg.imports === 'object' && '#tessavo' in pkg.imports)) {
    log(`tessavo-addon build: to write require('#tessavo') in any file of the app, add to ${declaration.manifest}: `
      + `"imports": { "#tessavo": "${entry}" }`);
  }
}

// Builds this machine's module from source and hands the finished file to
// `put`, which puts it in place and returns what it wrote.
function buildLocked(settings, tools, env, log, warn, put) {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-addon-build-'));
  try {
    log(`tessavo-addon build: building the module from source with the built-in values of ${settings.file} `
      + `(${settings.from}); this takes a minute or two`);
    const addonApi = path.dirname(path.dirname(tools['node-addon-api']));
    // The build seals the bytes this build read, not the file as it may be
    // by the time its seal step runs.
    const copy = path.join(stage, 'builtin.json');
    fs.writeFileSync(copy, settings.bytes, { mode: 0o600 });
    const named = (line) => line.split(copy).join(settings.file);
    const buildEnv = {
      ...env,
      TESSAVO_BUILTIN: copy,
      NODE_PATH: [addonApi, env.NODE_PATH].filter(Boolean).join(path.delimiter),
    };
    delete buildEnv.TESSAVO_ADDON_PATH;
    const jobs = String(Math.max(1, (os.availableParallelism ? os.availableParallelism() : os.cpus().length)));
    const r = spawnSync(process.execPath, [tools['cmake-js'], 'build', '--out', stage, '--parallel', jobs], {
      cwd: root, env: buildEnv, encoding: 'utf8', maxBuffer: 256 << 20,
    });
    const output = named(`${r.stdout || ''}${r.stderr || ''}`);
    if (r.error) throw failed(`could not run cmake-js: ${r.error.message}`);
    if (r.status !== 0) {
      const logFile = path.join(os.tmpdir(), `tessavo-addon-build-${process.pid}-${Date.now()}.log`);
      fs.writeFileSync(logFile, output, { mode: 0o600 });
      const sealing = output.split(/\r?\n/).filter((l) => l.startsWith('builtin settings: ') && !/: warning: /.test(l));
      const kept = ' The module that was there is kept.';
      if (sealing.length) {
        throw badInput(`the built-in values of ${settings.file} cannot be sealed:\n  ${sealing.join('\n  ')}\n`
          + `Nothing was built.${kept}`);
      }
      const tail = output.split(/\r?\n/).filter(Boolean).slice(-25).join('\n');
      throw failed(`the build failed (cmake-js status ${r.status}); its last lines:\n${tail}\n`
        + `The whole log is in ${logFile}.${kept}`);
    }

    const built = path.join(stage, 'Release', MODULE);
    const check = spawnSync(process.execPath, [path.join(__dirname, 'tessavo.js'), 'verify', '--builtin', copy,
      '--module', built], { cwd: root, env: buildEnv, encoding: 'utf8' });
    let room = null;
    try {
      room = roomBytes(fs.readFileSync(built));
    } catch {
      // no module: verify has said so
    }
    if (check.status !== 0 || !room || !room.equals(settings.room)) {
      throw failed(`the module built does not carry the values of ${settings.file}:\n`
        + `${named(`${check.stdout}${check.stderr}`)}${room && !room.equals(settings.room)
          ? 'its values room is not the room sealed from them\n' : ''}Nothing was put in place: the module that was `
        + 'there is kept.');
    }
    log(`tessavo-addon build: sealed the built-in values from ${settings.file}`);
    const written = put(built);
    if (!Array.isArray(written)) log(`tessavo-addon build: wrote ${written}`);
    return written;
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}

// The command line's `tessavo-addon build`: messages go to standard error as they
// stand (the command to run stays on its own line); sets the exit status.
function main(options = {}) {
  try {
    const made = build({ builtin: options.builtin, targets: options.target, fromSource: options['from-source'] });
    if (made.defaults) {
      const { PUBLIC } = require('./verify.js');
      const what = path.resolve(made.settings) === DEFAULTS
        ? 'the app declares no built-in values of its own, so what it ships carries' : `${made.settings} holds`;
      process.stderr.write(`tessavo-addon build: warning: ${what} ${PUBLIC}\n`);
    }
  } catch (err) {
    if (!(err instanceof BuildError)) throw err;
    process.stderr.write(`tessavo-addon build: ${err.message}\n`);
    process.exitCode = err.status;
  }
}

module.exports = { build, main, chooseSettings, addCommand, presentTargets, BuildError };
