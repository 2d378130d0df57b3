'use strict';
// What an app ships: the packed tarball (with its prebuilt files) installed
// into fresh apps that have the build tools as dev dependencies, as the
// README asks of an app that builds from source.
//
// - Each package manager's production install or prune leaves no package
//   beside this one (npm prune --omit=dev, npm ci --omit=dev, pnpm install
//   --prod, yarn install --production (Yarn 1), yarn workspaces focus
//   --production (Yarn 4), bun install --production), and the app
//   still loads the module. The control: the package with the build tools
//   put back as optional peers, where npm keeps every one of their copies.
// - The README's container recipe with npm, pnpm, Yarn and Bun: install with
//   the dev dependencies, build the app's own values, prune, copy the app to a
//   fresh folder; the copy loads its own values and holds no build tool.
// - The README's list of run-time files: only those, copied from an installed
//   package, load with require and import; the control, the list the README
//   gave before (no lib/, no package.json), does not.
// - An app bundled with esbuild, webpack and Rollup, CommonJS and ES module:
//   the entry inside the bundle says to mark the package external.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('../node/support/addon');
const { settings, otherValues } = require('../node/support/builtin-settings');
const { run, pack, consumerCjs, consumerArgs, checkConsumerResult, runtimeDependency } = require('../node/support/package');
const { MANAGERS, YARN4 } = require('./managers');
const { installHostBinary } = require('../../scripts/host-binaries');

const managerOf = (name) => (name === 'yarn4' ? YARN4 : MANAGERS[name]);
const { whoseValues } = require('./values-probe');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-production-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

let tarball;
const packOnce = () => tarball || (tarball = pack(tmp, { scripts: true }));

const own = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const TOOLS = ['cmake-js', 'node-addon-api'].map((n) => `${n}@${own.devDependencies[n]}`);
const here = `${process.platform}-${process.arch}`;

// The packages an app's node_modules holds beside this one (pnpm keeps each
// in node_modules/.pnpm); empty folders a prune leaves behind do not count.
function packagesBeside(app) {
  const modules = path.join(app, 'node_modules');
  const store = path.join(modules, '.pnpm');
  const full = (dir, f) => fs.readdirSync(path.join(dir, f)).length > 0;
  return [
    ...fs.readdirSync(modules).filter((f) => !f.startsWith('.') && full(modules, f)),
    ...(fs.existsSync(store) ? fs.readdirSync(store).filter((f) => f.includes('@')) : []),
  ].filter((f) => !f.startsWith('tessavo-addon') && !runtimeDependency(f)).sort();
}

function pmIn(name, app) {
  const manager = managerOf(name);
  const [cmd, lead] = manager.command();
  const env = manager.env ? manager.env(tmp) : {};
  return (args, step) => {
    const r = run(cmd, [...lead, ...args], app, { timeout: 6 * 60 * 1000, env });
    assert.equal(r.status, 0, `${step}: ${r.shown}`);
    return r;
  };
}

let apps = 0;
// A fresh app with the package (install steps off) and the build tools as
// dev dependencies; `manifest` is laid over its package.json.
function appWithTools(name, tgz, manifest = {}) {
  const app = path.join(tmp, `${name}-${apps++}`);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'),
    JSON.stringify({ name: 'tessavo-app', version: '1.0.0', private: true, ...manifest }, null, 2));
  fs.writeFileSync(path.join(app, 'consumer.js'), consumerCjs);
  const pm = pmIn(name, app);
  pm(managerOf(name).add(tgz, false), 'adding the package');
  pm(managerOf(name).addDev(TOOLS), 'adding the build tools');
  assert.ok(packagesBeside(app).some((f) => f.startsWith('cmake-js')), 'the build tools should be installed');
  return { app, pm };
}

function consume(app) {
  const c = run(process.execPath, consumerArgs('result.json', settings), app);
  assert.equal(c.status, 0, `the consumer failed: ${c.shown}`);
  return JSON.parse(fs.readFileSync(path.join(app, 'result.json'), 'utf8'));
}

const dropModules = (app) => fs.rmSync(path.join(app, 'node_modules'), { recursive: true, force: true });

// Each production install: the steps after the dev install. pnpm and Bun
// prune nothing in place (pnpm keeps the dev copies in node_modules/.pnpm,
// Bun leaves node_modules as it is), so theirs runs into an empty
// node_modules, as a container's production stage does.
const PRODUCTION = [
  ['npm', 'npm prune --omit=dev', (pm) => pm(['prune', '--omit=dev'], 'npm prune --omit=dev')],
  ['npm', 'npm ci --omit=dev', (pm) => pm(['ci', '--omit=dev', '--no-audit', '--no-fund'], 'npm ci --omit=dev')],
  ['pnpm', 'pnpm install --prod', (pm, app) => {
    dropModules(app);
    pm(['install', '--prod', '--frozen-lockfile'], 'pnpm install --prod');
  }],
  ['yarn', 'yarn install --production', (pm) => pm(['install', '--production', '--frozen-lockfile'],
    'yarn install --production')],
  // Yarn 4 refuses Yarn 1's form (YN0050): its own is `workspaces focus`.
  ['yarn4', 'yarn workspaces focus --production', (pm) => pm(['workspaces', 'focus', '--production'],
    'yarn workspaces focus --production')],
  ['bun', 'bun install --production', (pm, app) => {
    dropModules(app);
    pm(['install', '--production', '--frozen-lockfile'], 'bun install --production');
  }],
];

test('production installs leave no build tool beside the package, and the app still loads its module',
  { timeout: 20 * 60 * 1000 }, async (t) => {
    for (const [name, what, prune] of PRODUCTION) {
      await t.test(what, () => {
        const { app, pm } = appWithTools(name, packOnce());
        prune(pm, app);
        assert.deepEqual(packagesBeside(app), [], `${what} kept the app's dev dependencies`);
        const got = consume(app);
        assert.deepEqual(got.loaded, [`prebuilds/${here}/tessavo-addon.node`]);
        checkConsumerResult(got, settings, `after ${what}`);
      });
    }
    await t.test('control: with the build tools as optional peers, npm prune --omit=dev keeps them', () => {
      const dir = path.join(tmp, 'with-peers');
      fs.mkdirSync(dir);
      assert.equal(spawnSync('tar', ['-xzf', packOnce(), '-C', dir]).status, 0);
      const manifestFile = path.join(dir, 'package', 'package.json');
      const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
      const peers = Object.fromEntries(['cmake-js', 'node-addon-api'].map((n) => [n, own.devDependencies[n]]));
      fs.writeFileSync(manifestFile, JSON.stringify({ ...manifest, peerDependencies: peers,
        peerDependenciesMeta: Object.fromEntries(Object.keys(peers).map((n) => [n, { optional: true }])) }));
      const withPeers = path.join(tmp, 'with-peers.tgz');
      assert.equal(spawnSync('tar', ['-czf', withPeers, '-C', dir, 'package']).status, 0);
      const { app, pm } = appWithTools('npm', withPeers);
      pm(['prune', '--omit=dev'], 'npm prune --omit=dev');
      assert.ok(packagesBeside(app).includes('cmake-js'), `the control kept no build tool: ${packagesBeside(app)}`);
    });
  });

// The README's recipe, step by step, with each manager's prune (pnpm's in
// place; Yarn's and Bun's production installs as above); the image is a copy
// of the app folder (pnpm's links inside node_modules are relative, and copied
// as links).
const production = (name) => PRODUCTION.find(([manager]) => manager === name)[2];
const RECIPE = {
  npm: (pm) => pm(['prune', '--omit=dev'], 'npm prune --omit=dev'),
  pnpm: (pm) => pm(['prune', '--prod'], 'pnpm prune --prod'),
  yarn: production('yarn'),
  bun: production('bun'),
};

for (const [name, prune] of Object.entries(RECIPE)) {
  test(`${name}: the container recipe (dev install, build, prune, copy) ships the app's own values and no build tool`,
    { timeout: 10 * 60 * 1000 }, () => {
      const DECLARED = 'config/own.json';
      const { app, pm } = appWithTools(name, packOnce(), { 'tessavo-addon': { builtin: DECLARED } });
      fs.mkdirSync(path.join(app, 'config'));
      fs.writeFileSync(path.join(app, DECLARED), JSON.stringify(otherValues(), null, 2));
      pm([...MANAGERS[name].exec, 'build'], 'building the own values');
      prune(pm, app);
      const image = path.join(tmp, `${name}-image`);
      fs.cpSync(app, image, { recursive: true, verbatimSymlinks: true });
      fs.rmSync(app, { recursive: true });
      assert.deepEqual(packagesBeside(image), [], 'the image holds the build tools');
      const got = whoseValues(image, path.join(image, DECLARED));
      assert.equal(got.values, 'own', `the image should load the app's own values: ${JSON.stringify(got)}`);
    });
}

// The run-time files as the README lists them (the block after "A shipped app
// needs at run time"), the module file for this platform.
function readmeRuntimeFiles() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const at = readme.indexOf('A shipped app needs at run time');
  assert.ok(at >= 0, 'README.md should list the run-time files');
  const block = /```text\n([\s\S]*?)```/.exec(readme.slice(at));
  assert.ok(block, 'README.md should list the run-time files in a text block');
  return block[1].split('\n').map((l) => l.replace(/\s+#.*$/, '').trim()).filter(Boolean)
    .map((f) => f.replace('<platform>-<arch>', here));
}

test('the run-time files the README lists, copied alone, load with require and import', { timeout: 5 * 60 * 1000 },
  async (t) => {
    const installed = path.join(tmp, 'installed');
    fs.mkdirSync(installed);
    fs.writeFileSync(path.join(installed, 'package.json'), '{ "name": "installed", "private": true }');
    const npmIn = pmIn('npm', installed);
    npmIn(MANAGERS.npm.add(packOnce(), false), 'installing the package');
    const pkgDir = path.join(installed, 'node_modules', 'tessavo-addon');
    const consumerEsm = 'import fs from "node:fs";\nimport addon, { md5, getPK } from "tessavo-addon";\n'
      + 'fs.writeFileSync("result-esm.json", JSON.stringify({ md5: md5("hello"), samePK: getPK() === addon.getPK() }));\n';

    const trimmed = (label, files) => {
      const app = path.join(tmp, `trimmed-${label}`);
      for (const f of files) {
        fs.cpSync(path.join(pkgDir, f), path.join(app, 'node_modules', 'tessavo-addon', f), { recursive: true });
      }
      fs.writeFileSync(path.join(app, 'consumer.js'), consumerCjs);
      fs.writeFileSync(path.join(app, 'consumer.mjs'), consumerEsm);
      return app;
    };

    const listed = readmeRuntimeFiles();
    await t.test(`only ${listed.join(', ')}`, () => {
      const app = trimmed('listed', listed);
      const got = consume(app);
      assert.deepEqual(got.loaded, [`prebuilds/${here}/tessavo-addon.node`]);
      checkConsumerResult(got, settings, 'trimmed to the listed files');
      const esm = run(process.execPath, ['consumer.mjs'], app);
      assert.equal(esm.status, 0, esm.shown);
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(app, 'result-esm.json'), 'utf8')),
        { md5: '5d41402abc4b2a76b9719d911017c592', samePK: true });
    });
    await t.test('control: the entry files and the module file alone do not load, nor the list less package.json', () => {
      const app = trimmed('control', ['index.js', 'index.mjs', `prebuilds/${here}/tessavo-addon.node`]);
      const cjs = run(process.execPath, consumerArgs('result.json', settings), app);
      assert.notEqual(cjs.status, 0, cjs.shown);
      assert.match(cjs.stderr, /Cannot find module '\.\/lib\/[\w/-]+'/, cjs.shown);
      // Without package.json, import finds index.js alone, without its named exports.
      const noManifest = trimmed('control-esm', listed.filter((f) => f !== 'package.json'));
      const esm = run(process.execPath, ['consumer.mjs'], noManifest);
      assert.notEqual(esm.status, 0, esm.shown);
      assert.match(esm.stderr, /Named export '\w+' not found|does not provide an export named/, esm.shown);
    });
  });

// An app bundled with esbuild, webpack and Rollup (from npm, in the hosts'
// cache; tests/install/bundle.js), as CommonJS and as an ES module, into a
// CommonJS and an ES module bundle: with the package inside the bundle no
// module file can be found, and the error (ERR_TESSAVO_ADDON_BUNDLED) says
// to mark it external, not to build; marked external, the bundle loads it.
// The controls: the same bundles from entries without that check give the
// advice to build (CommonJS) or the bundler's own failure (ES module).
test('a bundle that holds the package entry is told to mark it external; marked external, it loads',
  { timeout: 8 * 60 * 1000 }, async (t) => {
    const { install } = require('./bundle');
    for (const name of ['esbuild', 'webpack', 'rollup', 'resolve', 'commonjs']) install(name, console.log);
    const app = path.join(tmp, 'bundled');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "bundled", "private": true }');
    pmIn('npm', app)(MANAGERS.npm.add(packOnce(), false), 'installing the package');
    fs.writeFileSync(path.join(app, 'app.cjs'), "console.log(JSON.stringify({ md5: require('tessavo-addon').md5('hello') }));\n");
    fs.writeFileSync(path.join(app, 'app.mjs'), "import { md5 } from 'tessavo-addon';\n"
      + "console.log(JSON.stringify({ md5: md5('hello') }));\n");
    // Runs a bundle as an app would (import() takes both kinds) and tells what it printed or threw.
    const started = 'import(require("node:url").pathToFileURL(process.argv[1]))'
      + '.catch((e) => console.log(JSON.stringify({ code: e.code, message: e.message })))';
    let n = 0;
    const bundle = (bundler, entry, format, external = false) => {
      const out = path.join('dist', `${bundler}-${n++}.${format === 'esm' ? 'mjs' : 'cjs'}`);
      const b = run(process.execPath, [path.join(__dirname, 'bundle.js'), bundler, entry, format, out,
        ...(external ? ['external'] : [])], app, { timeout: 3 * 60 * 1000 });
      assert.equal(b.status, 0, b.shown);
      const r = run(process.execPath, ['-e', started, out], app);
      assert.equal(r.status, 0, r.shown);
      return JSON.parse(r.stdout);
    };
    const told = (got, what) => {
      assert.equal(got.code, 'ERR_TESSAVO_ADDON_BUNDLED', `${what}: ${got.message}`);
      assert.match(got.message, /^tessavo-addon: the package entry runs from a bundle/, what);
      assert.match(got.message.split('\n').at(-1), /^Mark tessavo-addon external in the bundler .*--external:tessavo-addon/,
        what);
      assert.doesNotMatch(got.message, /tessavo-addon build|Cannot find module/, what);
    };
    for (const bundler of ['esbuild', 'webpack', 'rollup']) {
      for (const [entry, format] of [['app.cjs', 'cjs'], ['app.mjs', 'cjs'], ['app.mjs', 'esm']]) {
        await t.test(`${bundler}: ${entry} into a ${format} bundle`, () => {
          told(bundle(bundler, entry, format), 'inside the bundle');
          assert.deepEqual(bundle(bundler, entry, format, true), { md5: '5d41402abc4b2a76b9719d911017c592' },
            'marked external');
        });
      }
    }

    await t.test('controls: the entries without the check', () => {
      const pkgDir = path.join(app, 'node_modules', 'tessavo-addon');
      const cut = (file, from, to) => {
        const text = fs.readFileSync(path.join(pkgDir, file), 'utf8');
        const control = text.replace(from, to);
        assert.notEqual(control, text, `the control did not find the check in ${file}`);
        fs.writeFileSync(path.join(pkgDir, file), control);
        return () => fs.writeFileSync(path.join(pkgDir, file), text);
      };
      let restore = cut('index.js', "!fs.existsSync(path.join(__dirname, 'lib', 'trust', 'module-file.js'))", 'false');
      const advice = bundle('esbuild', 'app.cjs', 'cjs');
      restore();
      assert.equal(advice.code, 'ERR_TESSAVO_ADDON_LOAD', advice.message);
      assert.match(advice.message, /tessavo-addon build/);
      restore = cut('index.mjs', "if (!url) throw bundled('the bundle gives the entry no file URL of the package');", '');
      const raw = bundle('esbuild', 'app.mjs', 'cjs');
      restore();
      // Node's own error of a bundle without the entry's file URL, which tells nothing of bundling.
      assert.match(String(raw.code), /^ERR_INVALID_(URL|ARG_VALUE)$/, raw.message);
    });
  });
