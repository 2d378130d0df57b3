#!/usr/bin/env node
// The package's install step (package.json "install"). What it does rests on
// the app's declaration and on whether the prebuilt file loads here:
//   - an app that declares its own built-in values (package.json
//     "tessavo-addon": { "builtin": FILE }), or TESSAVO_BUILTIN=FILE: the
//     app's modules are made with those values into the app's own folder
//     (`tessavo-addon build`, which keeps the module that was there when it
//     fails), unless the app's module there already passes its stamp's check
//     (a shipped app, installed with its module): from the prebuilt files,
//     with no compiler, for every target that has one, and from source only
//     for this machine when it has none; without the settings file, nothing
//     is made and one line names the command;
//   - a build asked for (`npm install --build-from-source`,
//     TESSAVO_BUILD_FROM_SOURCE=1), or a prebuilt file that does not load
//     here (or none for this platform and processor): built from source with
//     the package's default values;
//   - else the prebuilt file serves, and nothing is compiled.
// A development checkout (one with the test suites) always builds its own
// sources in build/, where the tests look for them.
//
// The install step is not needed for the prebuilt file to be found: with
// scripts off (`npm install --ignore-scripts`, pnpm and Bun by default) the
// package entry loads it all the same, and `npx tessavo-addon build` builds an
// app's own values.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
// Where no native file fits this host (none ships for it, a musl system), the
// WebAssembly build is its prebuilt file (lib/trust/wasm-module.js).
// How the prebuilt file is trusted is the trust table's (lib/trust/trust.js).
const { wasmWanted, WASM_TARGET, prebuiltPath, hostTarget, check } = require('../lib/trust/trust');
const native = hostTarget();
const target = wasmWanted({ nativeFile: prebuiltPath(native, root) }) ? WASM_TARGET : native;
const prebuilt = prebuiltPath(target, root);
const { appFolder, findDeclaration, DeclarationError } = require('../lib/app/app-values');
const { checkAppModule, appModulePath, modulesFolder } = require('../lib/app/app-modules');
const { moduleFileFault } = require('../lib/trust/module-file');

// A yes/no setting from the environment: set and not "", "0" or "false".
function on(value) {
  return value !== undefined && !['', '0', 'false'].includes(String(value).trim().toLowerCase());
}

// Why the module must be built with the package's defaults whatever ships, or null.
function buildAsked() {
  if (on(process.env.npm_config_build_from_source)) return 'asked for by --build-from-source';
  if (on(process.env.TESSAVO_BUILD_FROM_SOURCE)) return 'asked for by TESSAVO_BUILD_FROM_SOURCE';
  return null;
}

// Checks the prebuilt file against the digest that ships with it, then loads
// it through the package entry in a child process (a file for another system
// may even crash the loading process) and checks known answers: the digest
// of the empty text, and the package's default public key. Returns null when
// it works, else why not.
// With `raw`, the file itself is loaded, not the package entry (which, in an
// app that declares its own values, takes no prebuilt file), after the
// entry's look at its headers.
function prebuiltFault({ raw = false } = {}) {
  if (!fs.existsSync(prebuilt)) return `no prebuilt file for ${target} in this package`;
  const look = raw ? moduleFileFault(prebuilt) : null;
  if (look) return `the prebuilt file does not load here: ${look}`;
  // Its bytes against the shipped digest, by the SHA-256 (where no digests
  // ship, the header look of the package entry stands in).
  const checked = check('prebuilt', prebuilt, { target, purpose: 'install', root });
  if (checked.fault) return `the prebuilt file is damaged: ${checked.fault}`;
  const known = checked.record || null;
  // The file itself is opened as the package entry opens every file (never
  // by require, which would run a script): through lib/trust/open-module.js, which
  // takes the WebAssembly build through its own loader.
  const open = `const opened = require(${JSON.stringify(path.join(root, 'lib', 'trust', 'open-module.js'))})
        .openModule(${JSON.stringify(prebuilt)}, ${JSON.stringify(known || null)});
      if (!opened.exports) throw new Error(opened.reason);
      const addon = opened.exports;`;
  const code = `try {
      ${raw ? open : `const addon = require(${JSON.stringify(path.join(root, 'index.js'))});`}
      if (addon.md5('') !== 'd41d8cd98f00b204e9800998ecf8427e') throw new Error('md5 of the empty text is wrong');
      const defaults = require(${JSON.stringify(path.join(root, 'lib', 'json-text.js'))}).readJsonFile(${
  JSON.stringify(path.join(root, 'config', 'builtin.json'))});
      if (addon.getPK() !== defaults.publicKeyPem) throw new Error('its public key is not the default one of the package');
    } catch (err) {
      process.stderr.write(String(err && err.message).replace(/\\s*\\n\\s*/g, ' '));
      process.exit(1);
    }`;
  const r = spawnSync(process.execPath, ['-e', code], {
    cwd: root,
    env: { ...process.env, TESSAVO_ADDON_PATH: prebuilt },
    encoding: 'utf8',
    timeout: 120000,
  });
  if (r.status === 0) return null;
  if (r.error) return `the prebuilt file could not be tried: ${r.error.message}`;
  if (r.signal) return `loading the prebuilt file ended the process by ${r.signal}`;
  return `the prebuilt file does not load here: ${(r.stderr || '').trim() || `status ${r.status}`}`;
}

// A development checkout builds the sources being worked on, in build/, and
// stamps the module as the package's defaults when it carries them
// (tools/checkout-build.js), so that `require('.')` and the command line load it.
function buildCheckout() {
  console.log('tessavo-addon: building the module from source (a development checkout builds its own sources)');
  process.exitCode = require('./checkout-build').main([]);
}

// Builds through `tessavo-addon build`; `own` when the values are the app's, in
// which case missing build tools are a warning (the package entry then
// refuses to load and names `npx tessavo-addon build`), not a failed install.
function makeModules(why, own, hostFromSource = false) {
  console.log(own && !hostFromSource ? `tessavo-addon: making the app's modules from the prebuilt files (${why})`
    : `tessavo-addon: building the module from source (${why})`);
  const { build, BuildError } = require('../bin/build.js');
  try {
    // Without the app's values, the package's defaults: whatever
    // TESSAVO_BUILTIN may say is not in play then, and the build is from
    // source (the prebuilt file does not serve here, or a build was asked
    // for). The app's own values are sealed into the prebuilt files of the
    // targets that have one, with no compiler.
    const env = own ? process.env : { ...process.env, TESSAVO_BUILTIN: path.join(root, 'config', 'builtin.json') };
    // Where a manager sets no INIT_CWD, a relative TESSAVO_BUILTIN counts from the app.
    build({ env, cwd: root, startedIn: appFolder(root) || root, log: (line) => console.log(line),
      fromSource: !own, skipUnmakeable: own, hostFromSource });
  } catch (err) {
    if (!(err instanceof BuildError)) throw err;
    console.error(`tessavo-addon build: ${err.message}`);
    if (own && err.missingTools) {
      console.error('tessavo-addon: the module with the app\'s own values is not built yet; until it is, loading the '
        + 'package fails and names `npx tessavo-addon build`.');
      return;
    }
    process.exitCode = err.status;
  }
}

function main() {
  if (fs.existsSync(path.join(root, 'tests', 'node'))) return buildCheckout();
  let declaration = null;
  try {
    declaration = findDeclaration(root, [process.env.INIT_CWD]);
  } catch (err) {
    if (!(err instanceof DeclarationError)) throw err;
    console.error(`tessavo-addon: ${err.message}`);
    process.exitCode = 2;
    return undefined;
  }
  // This machine's module is made from its prebuilt file only where that file loads here.
  const ownModules = (why) => {
    const fault = fs.existsSync(prebuilt) ? prebuiltFault({ raw: true }) : null;
    return makeModules(`${why}${fault ? `; ${fault}` : ''}`, true, Boolean(fault));
  };
  if (process.env.TESSAVO_BUILTIN) return ownModules('TESSAVO_BUILTIN names the built-in values to seal');
  if (process.env.TESSAVO_BUILTIN_JSON) return ownModules('TESSAVO_BUILTIN_JSON holds the built-in values to seal');
  if (declaration) {
    const own = appModulePath(declaration.app, declaration);
    // Every target whose module is in the app's folder, and this machine's,
    // must pass its check (made by this version of the package, for this
    // app and its values), and the app's entry must be the current one;
    // else the build makes them all anew.
    const { presentTargets } = require('../bin/build.js');
    const { ENTRY_FILES } = require('../lib/app/app-entry');
    const defaultsFile = path.join(root, 'config', 'builtin.json');
    const targets = [...new Set([target, ...presentTargets(declaration)])];
    const stale = targets.filter((t) => checkAppModule({ app: declaration.app, declaration, target: t, defaultsFile }));
    const entry = path.join(modulesFolder(declaration.app, declaration), 'index.js');
    const entryCurrent = fs.existsSync(entry) && fs.readFileSync(entry, 'utf8') === ENTRY_FILES['index.js'];
    if (!stale.length && entryCurrent) {
      console.log(`tessavo-addon: using the app's own module ${own}, built from its values; nothing to compile`);
      return undefined;
    }
    if (!fs.existsSync(declaration.file)) {
      // A build without its settings file (a container build with the
      // secret mounted later): nothing to build from yet, which is no failed install.
      console.log(`tessavo-addon: the app declares its own built-in values in ${declaration.manifest}, but its `
        + `settings file ${declaration.file} is not there: nothing is built now. Until the app's module is built `
        + '(`npx tessavo-addon build --builtin FILE`), loading the package fails and names that command.');
      return undefined;
    }
    return ownModules(`the app declares its own built-in values in ${declaration.manifest}`);
  }
  const asked = buildAsked();
  if (asked) return makeModules(asked, false);
  const fault = prebuiltFault();
  if (fault) return makeModules(fault, false);
  console.log(`tessavo-addon: using the prebuilt ${path.relative(root, prebuilt)}; nothing to compile`);
  return undefined;
}

main();
