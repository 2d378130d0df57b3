'use strict';
// Whose values an app gets where copies of the package are shared or sit
// deep in node_modules, with the packed tarball in fresh folders:
//   - three pnpm projects on one store (pnpm keeps a package as its install
//     step left it, and hands that to every project): x declares its values
//     and builds them through the install step, z declares nothing and
//     allows the install step, y declares other values and leaves its
//     settings file out (a shipped app). z gets the defaults, y is refused,
//     x gets its own: the package folder never holds x's module.
//     The control: x's module put into z's copy of the package (where builds
//     went before) and z's loader without the check of a build's stamp: z
//     gets x's values;
//   - a command-line app that declares its values and ships its module and
//     its entry, installed globally with npm (the app inside a node_modules
//     folder): it compiles nothing at install and runs with its own values,
//     from any folder.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { otherValues } = require('../node/support/builtin-settings');
const { run, pack, npm } = require('../node/support/package');
const { root } = require('../node/support/addon');
const { installHostBinary } = require('../../scripts/host-binaries');
const { putAppModule, appModulePath } = require('../../lib/app/app-modules');
const { ENTRY_FILES } = require('../../lib/app/app-entry');
const { whoseValues, PROBE } = require('./values-probe');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-app-folders-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const own = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const TOOLS = ['cmake-js', 'node-addon-api'].map((n) => `${n}@${own.devDependencies[n]}`);
const DECLARED = 'config/tessavo.json';
const target = `${process.platform}-${process.arch}`;
const ok = (r, step) => assert.equal(r.status, 0, `${step}: ${r.shown}`);

// A project folder with its package.json and, if given, its settings file.
function project(name, manifest, settings) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true,
    ...manifest }, null, 2));
  if (settings) fs.writeFileSync(path.join(dir, DECLARED), JSON.stringify(settings, null, 2));
  return dir;
}

// The package folder a project's lookup finds, links followed.
const packageOf = (dir) => fs.realpathSync(path.join(dir, 'node_modules', 'tessavo-addon'));

// Writes `file` as a new file (never through a link into a store).
function replaceFile(file, text) {
  fs.writeFileSync(`${file}.new`, text);
  fs.renameSync(`${file}.new`, file);
}

test('pnpm projects on one store, and a command-line app installed globally, each get their own values',
  { timeout: 15 * 60 * 1000 }, async (t) => {
    const tarball = pack(tmp);
    const pnpmCmd = [process.execPath, installHostBinary('pnpm@10', 'bin/pnpm.cjs')];
    const pnpm = (args, cwd) => run(pnpmCmd[0], [pnpmCmd[1], ...args], cwd, { timeout: 6 * 60 * 1000 });
    const xValues = otherValues();
    const xSettings = () => path.join(tmp, 'x', DECLARED);
    const allowed = { pnpm: { onlyBuiltDependencies: ['tessavo-addon'] } };
    const declares = { 'tessavo-addon': { builtin: DECLARED } };
    const x = project('x', declares, xValues);

    await t.test('pnpm: x declares and builds, z declares nothing, y leaves its settings file out', () => {
      ok(pnpm(['add', tarball], x), 'x: pnpm add');
      ok(pnpm(['add', '--save-dev', ...TOOLS], x), 'x: the build tools');
      ok(pnpm(['approve-builds', '--all'], x), 'x: pnpm approve-builds');
      ok(pnpm(['rebuild', 'tessavo-addon'], x), 'x: pnpm rebuild (the install step builds x\'s values)');
      assert.ok(fs.existsSync(appModulePath(x, null, target)), 'x\'s module is in x');
      assert.deepEqual(whoseValues(x, xSettings()), { values: 'own' });
      assert.ok(!fs.existsSync(path.join(packageOf(x), 'build')), 'the package folder holds a build');

      const z = project('z', allowed);
      ok(pnpm(['add', tarball], z), 'z: pnpm add, the install step allowed');
      assert.deepEqual(whoseValues(z, xSettings()), { values: 'defaults' }, 'z');

      const y = project('y', { ...declares, ...allowed });
      ok(pnpm(['add', tarball], y), 'y: pnpm add');
      // Nothing built: y's entry is not there, and the package entry refuses.
      const got = whoseValues(y, xSettings());
      assert.equal(got.code, 'MODULE_NOT_FOUND', `y: ${JSON.stringify(got)}`);
      assert.ok(got.message.includes(path.join(y, 'tessavo', 'index.js')), got.message);

      // The control: x's module where builds went before, in z's copy, and
      // a loader there that takes a build without looking at its stamp.
      const zPkg = packageOf(z);
      const release = path.join(zPkg, 'build', 'Release');
      fs.mkdirSync(release, { recursive: true });
      for (const f of ['tessavo-addon.node', 'tessavo-addon.node.stamp.json']) {
        fs.copyFileSync(path.join(path.dirname(appModulePath(x, null, target)), f), path.join(release, f));
      }
      assert.deepEqual(whoseValues(z, xSettings()), { values: 'defaults' }, 'z, with x\'s module in its package');
      const table = fs.readFileSync(path.join(zPkg, 'lib', 'trust', 'trust.js'), 'utf8');
      const unchecked = table.replace(
        "defaults: { look: 'without a record', checks: (file, o) => checkStamped(file, { ...o, declaration: null }) },",
        "defaults: { look: 'without a record', checks: () => ({ bytes: null }) },");
      assert.notEqual(unchecked, table, 'the control did not find the check of a build');
      replaceFile(path.join(zPkg, 'lib', 'trust', 'trust-control.js'), unchecked);
      const entry = fs.readFileSync(path.join(zPkg, 'index.js'), 'utf8');
      assert.ok(entry.includes("require('./lib/trust/trust')"), 'the control did not find where the entry takes the table');
      replaceFile(path.join(zPkg, 'index-control.js'), entry.replace("require('./lib/trust/trust')", "require('./lib/trust/trust-control')"));
      assert.deepEqual(whoseValues(z, xSettings(), path.join(zPkg, 'index-control.js')), { values: 'own' },
        'the control should hand z x\'s values');
    });

    await t.test('npm install -g of a command-line app that ships its module', () => {
      const cli = project('cli-app', { ...declares, bin: { 'cli-app': 'cli.js' }, files: ['cli.js', 'tessavo/'],
        dependencies: { 'tessavo-addon': `file:${tarball}` } });
      // The probe, with the app's own entry to load.
      fs.writeFileSync(path.join(cli, 'cli.js'), '#!/usr/bin/env node\n'
        + "process.argv.splice(3, 0, require('node:path').join(__dirname, 'tessavo', 'index.js'), 'declares');\n"
        + `${PROBE}\n`, { mode: 0o755 });
      // The app's developer built its module (here: x's module, sealed from
      // the same values) and ships it with its entry, without the settings file.
      const declaration = { app: cli, declared: DECLARED, file: path.join(cli, DECLARED) };
      putAppModule({ app: cli, declaration, file: appModulePath(x, null, target), named: DECLARED });
      for (const [name, text] of Object.entries(ENTRY_FILES)) fs.writeFileSync(path.join(cli, 'tessavo', name), text);
      const packed = run(npm, ['pack', '--ignore-scripts', '--json', '--pack-destination', tmp], cli);
      ok(packed, 'npm pack of the app');
      const prefix = path.join(tmp, 'global');
      const installed = run(npm, ['install', '-g', '--prefix', prefix, '--no-audit', '--no-fund', '--foreground-scripts',
        path.join(tmp, JSON.parse(packed.stdout)[0].filename)], tmp, { timeout: 6 * 60 * 1000 });
      ok(installed, 'npm install -g');
      assert.match(installed.stdout, /using the app's own module .*nothing to compile/, installed.shown);
      const bin = path.join(prefix, 'bin', 'cli-app');
      const values = (cwd) => JSON.parse(run(bin, [xSettings()], cwd).stdout);
      for (const cwd of [tmp, path.parse(tmp).root]) assert.deepEqual(values(cwd), { values: 'own' }, cwd);
    });
  });
