'use strict';
// The packed tarball with the prebuilt files (`npm run prebuilds` first),
// installed into fresh folders: where the prebuilt file for the platform
// loads, the install compiles nothing, and with scripts off the package loads
// on every prebuilt target (linux-x64 here, linux-arm64 under qemu, win32-x64
// under wine); where no prebuilt file loads, or when asked, the install
// builds from source.
//
// "Compiles nothing" is seen, not assumed: those installs run with stand-ins
// for cmake and the compilers first on PATH, which note every call and fail.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('../node/support/addon');
const { settings } = require('../node/support/builtin-settings');
const {
  npm, run, pack, tarballFiles, freshApp, consumerCjs, consumerArgs, checkConsumerResult,
} = require('../node/support/package');
const { windowsNode, arm64Node, runHost } = require('../../scripts/foreign-hosts');

const TARGETS = ['linux-x64', 'linux-arm64', 'win32-x64'];
const prebuilt = (target) => `prebuilds/${target}/tessavo-addon.node`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-prebuilt-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

for (const target of TARGETS) {
  assert.ok(fs.existsSync(path.join(root, prebuilt(target))), `${prebuilt(target)} is missing: run npm run prebuilds`);
}

// Packed as a release is: through the prepack step, which refuses prebuilt
// files that are missing, stale or sealed from other values.
let tarball;
const packOnce = () => tarball || (tarball = pack(tmp, { scripts: true }));

// Stand-ins for the build tools: each call is noted in `log` and fails.
const noTools = path.join(tmp, 'no-build-tools');
const toolLog = path.join(tmp, 'build-tool-calls.log');
fs.mkdirSync(noTools);
for (const tool of ['cmake', 'make', 'ninja', 'c++', 'g++', 'gcc', 'cc', 'clang', 'clang++']) {
  fs.writeFileSync(path.join(noTools, tool), `#!/bin/sh\necho "${tool} $*" >> '${toolLog}'\nexit 1\n`, { mode: 0o755 });
}
const withoutTools = () => ({ PATH: `${noTools}${path.delimiter}${path.dirname(process.execPath)}${path.delimiter}`
  + `${process.env.PATH}` });
const toolCalls = () => (fs.existsSync(toolLog) ? fs.readFileSync(toolLog, 'utf8') : '');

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

let apps = 0;
function install(tgz, flags, env = {}, timeout = 120000) {
  const app = freshApp(path.join(tmp, `app-${apps++}`));
  fs.writeFileSync(path.join(app, 'consumer.js'), consumerCjs);
  const r = run(npm, ['install', '--no-audit', '--no-fund', '--foreground-scripts', ...flags, tgz], app,
    { env, timeout });
  return { app, pkgDir: path.join(app, 'node_modules', 'tessavo-addon'), r };
}

// Runs the consumer with this machine's node and returns what it wrote.
function consume(app) {
  const c = run(process.execPath, consumerArgs('result.json', settings), app);
  assert.equal(c.status, 0, `the consumer failed: ${c.shown}`);
  return JSON.parse(fs.readFileSync(path.join(app, 'result.json'), 'utf8'));
}

const here = `${process.platform}-${process.arch}`;

test('the packed tarball carries the prebuilt file of every target', () => {
  const files = tarballFiles(packOnce());
  assert.deepEqual(TARGETS.map(prebuilt).filter((f) => !files.includes(f)), [], files.join('\n'));
  assert.ok(files.includes('tools/install.js'), 'the install step ships');
});

test(`installed with its install step: the prebuilt file for ${here} loads, nothing is compiled`, () => {
  fs.rmSync(toolLog, { force: true });
  const { app, pkgDir, r } = install(packOnce(), ['--ignore-scripts=false'], withoutTools());
  assert.equal(r.status, 0, `npm install failed: ${r.shown}`);
  assert.match(r.stdout, new RegExp(`using the prebuilt prebuilds/${here}/tessavo-addon\\.node; nothing to compile`),
    r.shown);
  assert.equal(toolCalls(), '', 'the install called build tools');
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'the install made a build folder');
  const got = consume(app);
  assert.deepEqual(got.loaded, [prebuilt(here)]);
  checkConsumerResult(got, settings, `prebuilt ${here}`);
});

// When the install step must build, the stand-in tools show it tried (and
// the install fails there); a real build from source is in pack.test.js.
test('the install step builds from source when asked, or when no prebuilt file loads', async (t) => {
  const broken = repack('broken', (pkg) => fs.writeFileSync(path.join(pkg, prebuilt(here)), 'not a module\n'));
  const without = repack('without', (pkg) => fs.rmSync(path.join(pkg, 'prebuilds', here), { recursive: true }));
  const cases = [
    ['TESSAVO_BUILD_FROM_SOURCE=1', packOnce(), [], { TESSAVO_BUILD_FROM_SOURCE: '1' },
      /asked for by TESSAVO_BUILD_FROM_SOURCE/],
    ['--build-from-source', packOnce(), ['--build-from-source'], {}, /asked for by --build-from-source/],
    [`a prebuilt file for ${here} that does not load`, broken, [], {}, /the prebuilt file does not load here: .*Tried:/],
    [`no prebuilt file for ${here}`, without, [], {}, new RegExp(`no prebuilt file for ${here} in this package`)],
  ];
  for (const [name, tgz, flags, env, why] of cases) {
    await t.test(name, () => {
      fs.rmSync(toolLog, { force: true });
      const { r } = install(tgz, ['--ignore-scripts=false', ...flags], { ...withoutTools(), ...env });
      assert.notEqual(r.status, 0, `the install should have failed at the stand-in cmake: ${r.shown}`);
      assert.match(r.stdout, /building the module from source \(/, r.shown);
      assert.match(r.stdout, why, r.shown);
      assert.match(toolCalls(), /^cmake /m, `the install did not call cmake: ${r.shown}`);
    });
  }
});

test('a prebuilt file that does not load: the install builds from source, and that build loads (slow)',
  { timeout: 10 * 60 * 1000 }, () => {
    const broken = repack('broken-real', (pkg) => fs.writeFileSync(path.join(pkg, prebuilt(here)), 'not a module\n'));
    const { app, pkgDir, r } = install(broken, ['--ignore-scripts=false'], {}, 9 * 60 * 1000);
    assert.equal(r.status, 0, `npm install failed: ${r.shown}`);
    assert.ok(fs.existsSync(path.join(pkgDir, 'build', 'Release', 'tessavo-addon.node')), r.shown);
    const got = consume(app);
    assert.deepEqual(got.loaded, ['build/Release/tessavo-addon.node']);
    // Built from the package's own settings file, not the prebuilt files' one.
    checkConsumerResult(got, JSON.parse(fs.readFileSync(path.join(pkgDir, 'config', 'builtin.json'), 'utf8')),
      'built from source');
  });

test('installed with scripts off, the package loads on every prebuilt target', async (t) => {
  fs.rmSync(toolLog, { force: true });
  const { app, pkgDir, r } = install(packOnce(), ['--ignore-scripts'], withoutTools());
  assert.equal(r.status, 0, `npm install --ignore-scripts failed: ${r.shown}`);
  assert.equal(toolCalls(), '', 'an install without scripts called build tools');
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'an install without scripts made a build folder');

  await t.test('linux-x64', () => {
    const got = consume(app);
    assert.deepEqual(got.loaded, [prebuilt('linux-x64')]);
    checkConsumerResult(got, settings, 'linux-x64');
  });
  const hosts = [['linux-arm64', () => arm64Node(20)], ['win32-x64', () => windowsNode(20)],
    ['win32-x64', () => windowsNode(22)]];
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
