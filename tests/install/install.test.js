'use strict';
// The packed tarball with the prebuilt files (`npm run prebuilds` first),
// installed into fresh folders: where the prebuilt file for the platform
// loads, the install compiles nothing, and with scripts off the package loads
// on every prebuilt target (linux-x64 here, linux-arm64 and linux-arm under
// qemu, win32-x64 and win32-ia32 under wine); where no prebuilt file loads, or
// when asked, the install builds from source.
//
// "Compiles nothing" is seen, not assumed: those installs run with stand-ins
// for cmake and the compilers first on PATH, which note every call and fail.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { appModulePath } = require('../../lib/app/app-modules');
const { spawnSync } = require('node:child_process');
const { root } = require('../node/support/addon');
const { settings, otherValues } = require('../node/support/builtin-settings');
const {
  npm, run, pack, tarballFiles, freshApp, consumerCjs, consumerArgs, checkConsumerResult, buildToolStandIns,
  runtimeDependency,
} = require('../node/support/package');
const { windowsNode, linuxNode, runHost } = require('../../scripts/foreign-hosts');
const { TARGETS } = require('../../scripts/prebuild-stamp');
const prebuilt = (target) => `prebuilds/${target}/${require('../../lib/package-files').moduleFileName(target)}`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-prebuilt-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

for (const target of TARGETS) {
  assert.ok(fs.existsSync(path.join(root, prebuilt(target))), `${prebuilt(target)} is missing: run npm run prebuilds`);
}

// Packed as a release is: through the prepack step, which refuses prebuilt
// files that are missing, stale or sealed from other values.
let tarball;
const packOnce = () => tarball || (tarball = pack(tmp, { scripts: true }));

// Stand-ins for the build tools: each call is noted and fails.
const { env: withoutTools, calls: toolCalls, reset: resetToolCalls } = buildToolStandIns(tmp);

// A copy of the tarball in which `change(packageFolder)` has been applied.
function repack(name, change) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(dir);
  assert.equal(spawnSync('tar', ['-xzf', packOnce(), '-C', dir]).status, 0);
  change(path.join(dir, 'package'));
  const out = path.join(tmp, `${name}.tgz`);
  assert.equal(spawnSync('tar', ['-czf', out, '-C', dir, 'package']).status, 0);
  return out;
}

// What a build from source needs, as the package names them.
const ownManifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const buildTools = ['cmake-js', 'node-addon-api'].map((n) => `${n}@${ownManifest.devDependencies[n]}`);

let apps = 0;
// `withTools`: the app has the build tools as dev dependencies first.
function install(tgz, flags, env = {}, timeout = 120000, withTools = false) {
  const app = freshApp(path.join(tmp, `app-${apps++}`));
  fs.writeFileSync(path.join(app, 'consumer.js'), consumerCjs);
  if (withTools) {
    const r = run(npm, ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--save-dev', ...buildTools], app,
      { timeout });
    assert.equal(r.status, 0, `adding the build tools failed: ${r.shown}`);
  }
  const r = run(npm, ['install', '--no-audit', '--no-fund', '--foreground-scripts', ...flags, tgz], app,
    { env, timeout });
  return { app, pkgDir: path.join(app, 'node_modules', 'tessavo-addon'), r };
}

// Runs the consumer with this machine's node and returns what it wrote.
function consume(app, env = {}, values = settings) {
  const c = run(process.execPath, consumerArgs('result.json', values), app, { env });
  assert.equal(c.status, 0, `the consumer failed: ${c.shown}`);
  return JSON.parse(fs.readFileSync(path.join(app, 'result.json'), 'utf8'));
}

const here = `${process.platform}-${process.arch}`;

test('the packed tarball carries the prebuilt file of every target', () => {
  const files = tarballFiles(packOnce());
  assert.deepEqual(TARGETS.map(prebuilt).filter((f) => !files.includes(f)), [], files.join('\n'));
  assert.ok(files.includes('tools/install.js'), 'the install step ships');
});

test(`installed with its install step: the prebuilt file for ${here} loads, nothing is compiled or added`, (t) => {
  resetToolCalls();
  const { app, pkgDir, r } = install(packOnce(), ['--ignore-scripts=false'], withoutTools());
  assert.equal(r.status, 0, `npm install failed: ${r.shown}`);
  assert.match(r.stdout, new RegExp(`using the prebuilt prebuilds/${here}/tessavo-addon\\.node; nothing to compile`),
    r.shown);
  assert.equal(toolCalls(), '', 'the install called build tools');
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'the install made a build folder');
  // Nothing but the package: the build tools are asked for only when a build is needed.
  const modules = path.join(app, 'node_modules');
  assert.deepEqual(fs.readdirSync(modules).filter((f) => !f.startsWith('.') && !runtimeDependency(f)), ['tessavo-addon'],
    'the install brought other packages than the run-time dependencies');
  const du = spawnSync('du', ['-sb', modules], { encoding: 'utf8' });
  t.diagnostic(`node_modules after installing the tarball: 1 package, ${du.stdout.split('\t')[0]} bytes (du -sb)`);
  const got = consume(app);
  assert.deepEqual(got.loaded, [prebuilt(here)]);
  checkConsumerResult(got, settings, `prebuilt ${here}`);
});

// When the install step must build and the app has no build tools, the
// install fails naming the command that adds them, and calls no build tool;
// a real build from source is below and in pack.test.js.
test('the install step builds from source when asked, or when no prebuilt file loads', async (t) => {
  const broken = repack('broken', (pkg) => fs.writeFileSync(path.join(pkg, prebuilt(here)), 'not a module\n'));
  // Neither a native file for this host nor the WebAssembly one, which would serve in its place.
  const without = repack('without', (pkg) => {
    for (const t of [here, 'wasm32-wasi']) fs.rmSync(path.join(pkg, 'prebuilds', t), { recursive: true });
  });
  const cases = [
    ['TESSAVO_BUILD_FROM_SOURCE=1', packOnce(), [], { TESSAVO_BUILD_FROM_SOURCE: '1' },
      /asked for by TESSAVO_BUILD_FROM_SOURCE/],
    ['--build-from-source', packOnce(), ['--build-from-source'], {}, /asked for by --build-from-source/],
    [`a prebuilt file for ${here} damaged after packing`, broken, [], {},
      /the prebuilt file is damaged: not the file its digest was taken of/],
    [`no prebuilt file for ${here}, nor the WebAssembly one`, without, [], {}, /no prebuilt file for wasm32-wasi in this package/],
  ];
  for (const [name, tgz, flags, env, why] of cases) {
    await t.test(name, () => {
      resetToolCalls();
      const { r } = install(tgz, ['--ignore-scripts=false', ...flags], { ...withoutTools(), ...env });
      assert.notEqual(r.status, 0, `the install should have failed for want of the build tools: ${r.shown}`);
      assert.match(r.stdout, /building the module from source \(/, r.shown);
      assert.match(r.stdout, why, r.shown);
      assert.ok(r.stderr.includes(`\n  npm install --save-dev ${buildTools.join(' ')}\n`),
        `the exact command that adds the build tools: ${r.shown}`);
      assert.equal(toolCalls(), '', `nothing to build with, yet a build tool was called: ${r.shown}`);
    });
  }
});

// A host without a native file of its own (here: the package without the
// linux-x64 file) takes the WebAssembly file: nothing is compiled, and the
// package loads it.
test('without a native file for the host, the install takes the WebAssembly file and compiles nothing', () => {
  const wasmOnly = repack('wasm-only', (pkg) => fs.rmSync(path.join(pkg, 'prebuilds', here), { recursive: true }));
  resetToolCalls();
  const { app, pkgDir, r } = install(wasmOnly, ['--ignore-scripts=false'], withoutTools());
  assert.equal(r.status, 0, r.shown);
  assert.match(r.stdout, /using the prebuilt prebuilds\/wasm32-wasi\/tessavo-addon\.wasm; nothing to compile/, r.shown);
  assert.equal(toolCalls(), '', `a build tool was called: ${r.shown}`);
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'the install made a build folder');
  const got = consume(app);
  assert.deepEqual([got.loaded, got.wasmLoaderLoaded], [[], true]);
  checkConsumerResult(got, settings, 'the WebAssembly file');
  // An app with its own values: the install step makes its WebAssembly module from that file, with no compiler.
  const own = freshApp(path.join(tmp, `app-${apps++}`));
  const values = otherValues();
  fs.writeFileSync(path.join(own, 'tessavo.json'), JSON.stringify(values, null, 2));
  fs.writeFileSync(path.join(own, 'package.json'), JSON.stringify({ name: 'tessavo-own', version: '1.0.0', private: true,
    'tessavo-addon': { builtin: 'tessavo.json' } }));
  // The app takes its own values from its own entry, which the install step writes.
  fs.writeFileSync(path.join(own, 'consumer.js'), consumerCjs.replace("const addon = require('tessavo-addon');",
    "const addon = require('./tessavo/index.js');"));
  resetToolCalls();
  const made = run(npm, ['install', '--no-audit', '--no-fund', '--foreground-scripts', '--ignore-scripts=false', wasmOnly],
    own, { env: withoutTools(), timeout: 120000 });
  assert.equal(made.status, 0, made.shown);
  assert.equal(toolCalls(), '', `a build tool was called: ${made.shown}`);
  assert.ok(fs.existsSync(appModulePath(own, null, 'wasm32-wasi')), made.shown);
  const ownGot = consume(own, {}, values);
  assert.deepEqual([ownGot.loaded, ownGot.wasmLoaderLoaded], [[], true]);
  checkConsumerResult(ownGot, values, 'the app\'s own WebAssembly module');
});

test('a prebuilt file that does not load, the build tools in the app: the install builds from source, and that build loads (slow)',
  { timeout: 10 * 60 * 1000 }, () => {
    const broken = repack('broken-real', (pkg) => fs.writeFileSync(path.join(pkg, prebuilt(here)), 'not a module\n'));
    const { app, pkgDir, r } = install(broken, ['--ignore-scripts=false'], {}, 9 * 60 * 1000, true);
    assert.equal(r.status, 0, `npm install failed: ${r.shown}`);
    assert.ok(fs.existsSync(path.join(pkgDir, 'build', 'Release', 'tessavo-addon.node')), r.shown);
    const got = consume(app);
    assert.deepEqual(got.loaded, ['build/Release/tessavo-addon.node']);
    // Built from the package's own settings file, not the prebuilt files' one.
    checkConsumerResult(got, JSON.parse(fs.readFileSync(path.join(pkgDir, 'config', 'builtin.json'), 'utf8')),
      'built from source');
  });

test('installed with scripts off, the package loads on every prebuilt target', async (t) => {
  resetToolCalls();
  const { app, pkgDir, r } = install(packOnce(), ['--ignore-scripts'], withoutTools());
  assert.equal(r.status, 0, `npm install --ignore-scripts failed: ${r.shown}`);
  assert.equal(toolCalls(), '', 'an install without scripts called build tools');
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'an install without scripts made a build folder');

  await t.test('linux-x64', () => {
    const got = consume(app);
    assert.deepEqual(got.loaded, [prebuilt('linux-x64')]);
    checkConsumerResult(got, settings, 'linux-x64');
  });
  // The WebAssembly file, as a host without a native file of its own takes it.
  await t.test('wasm32-wasi (TESSAVO_ADDON_WASM=1)', () => {
    const got = consume(app, { TESSAVO_ADDON_WASM: '1' });
    assert.deepEqual([got.loaded, got.wasmLoaderLoaded], [[], true]);
    checkConsumerResult(got, settings, 'wasm32-wasi');
  });
  const hosts = [['linux-arm64', () => linuxNode('arm64', 20)], ['linux-arm', () => linuxNode('arm', 20)],
    ['win32-x64', () => windowsNode(20)], ['win32-x64', () => windowsNode(22)],
    ['win32-ia32', () => windowsNode(22, undefined, 'ia32')]];
  for (const [target, hostOf] of hosts) {
    const host = hostOf();
    await t.test(host.label, async () => {
      const result = `result-${apps++}.json`;
      const c = await runHost(host, consumerArgs(result, settings), { cwd: app, timeout: 300000 });
      assert.equal(c.status, 0, `the consumer failed under ${host.label}:\n${c.output}`);
      const got = JSON.parse(fs.readFileSync(path.join(app, result), 'utf8'));
      assert.deepEqual(got.loaded, [prebuilt(target)], host.label);
      checkConsumerResult(got, settings, host.label);
    });
  }
});
