'use strict';
// `tessavo-addon build` putting an app's module in place, and the install step's
// check of the prebuilt file, in an app folder with a copy of the package's
// scripts and a stand-in for cmake-js: it "builds" by copying the module
// under test (sealed from config/builtin.json) into the build tree, with the
// build's process id appended so that every build's bytes differ. So each
// case shows only what the build does with a module once built:
//   - a module that built but does not carry the settings file's values is
//     never put in place (the one that was there and its stamp stay);
//   - a replacement that fails (the module's rename or the stamp's, as
//     Windows refuses it for a module a running app has loaded) keeps the old
//     pair, exits with 1 and says so;
//   - two builds for one app at once: one waits for the other, and the module
//     ends under its own stamp;
//   - the install step refuses a prebuilt file that loads but answers wrong.
// The faults are injected through a preloaded script (--require) that makes
// fs.renameSync fail or pause for the names given in the environment.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { root, addonPath } = require('./support/addon');
const { otherValues } = require('./support/builtin-settings');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-app-build-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const target = `${process.platform}-${process.arch}`;
const defaults = fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8');
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The preload: TESSAVO_TEST_RENAME_FAIL names the ends of destination names
// whose rename fails with EPERM (comma-joined), TESSAVO_TEST_RENAME_PAUSE the
// milliseconds to wait after the module's rename.
const inject = path.join(tmp, 'inject.js');
fs.writeFileSync(inject, `'use strict';
const fs = require('node:fs');
const rename = fs.renameSync;
const fail = (process.env.TESSAVO_TEST_RENAME_FAIL || '').split(',').filter(Boolean);
const pause = Number(process.env.TESSAVO_TEST_RENAME_PAUSE || 0);
fs.renameSync = function (from, to) {
  if (fail.some((end) => String(to).endsWith(end))) {
    const err = new Error('EPERM: operation not permitted, rename'); err.code = 'EPERM'; throw err;
  }
  const r = rename.call(this, from, to);
  if (pause && String(to).endsWith('tessavo-addon.node')) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, pause);
  return r;
};
`);

let n = 0;
// An app declaring config/tessavo.json (holding `settings`), with a copy of
// the package's scripts in node_modules and the stand-in build tools.
function app(settings = defaults) {
  const dir = path.join(tmp, `app-${n++}`);
  const pkg = path.join(dir, 'node_modules', 'tessavo-addon');
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app',
    dependencies: { 'tessavo-addon': '^1.0.0' }, 'tessavo-addon': { builtin: 'config/tessavo.json' } }));
  fs.writeFileSync(path.join(dir, 'config', 'tessavo.json'), settings);
  for (const f of ['bin', 'lib', 'tools']) fs.cpSync(path.join(root, f), path.join(pkg, f), { recursive: true });
  for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
  fs.mkdirSync(path.join(pkg, 'config'));
  fs.writeFileSync(path.join(pkg, 'config', 'builtin.json'), defaults);
  const tool = path.join(dir, 'node_modules', 'cmake-js', 'bin');
  fs.mkdirSync(tool, { recursive: true });
  fs.writeFileSync(path.join(tool, 'cmake-js'), `'use strict';
const fs = require('node:fs');
const path = require('node:path');
const out = process.argv[process.argv.indexOf('--out') + 1];
fs.mkdirSync(path.join(out, 'Release'), { recursive: true });
fs.writeFileSync(path.join(out, 'Release', 'tessavo-addon.node'),
  Buffer.concat([fs.readFileSync(${JSON.stringify(addonPath)}), Buffer.from(String(process.pid))]));
`);
  fs.mkdirSync(path.join(dir, 'node_modules', 'node-addon-api'));
  fs.writeFileSync(path.join(dir, 'node_modules', 'node-addon-api', 'package.json'), '{"name":"node-addon-api"}');
  const own = path.join(dir, 'tessavo', target, 'tessavo-addon.node');
  return { dir, pkg, own, stamp: `${own}.stamp.json` };
}

const childEnv = (env) => {
  const e = { ...process.env, ...env };
  for (const k of ['TESSAVO_ADDON_PATH', 'TESSAVO_BUILTIN', 'INIT_CWD']) delete e[k];
  return e;
};
const buildArgs = (where) => [path.join(where.pkg, 'bin', 'tessavo.js'), 'build'];

function build(where, env = {}) {
  const r = spawnSync(process.execPath, buildArgs(where), { cwd: where.dir, env: childEnv(env), encoding: 'utf8' });
  return { ...r, shown: `status ${r.status}\n${r.stdout}${r.stderr}` };
}

function buildAsync(where, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, buildArgs(where), { cwd: where.dir, env: childEnv(env) });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (status) => resolve({ status, out }));
  });
}

// The module and stamp in place: their bytes, and whether they agree.
function pair(where) {
  const bytes = fs.readFileSync(where.own);
  const stampText = fs.readFileSync(where.stamp, 'utf8');
  return { sha: sha256(bytes), stampText, agree: JSON.parse(stampText).sha256 === sha256(bytes) };
}

// Whether the app's own entry loads the app's module.
function loads(where) {
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(where.dir, 'tessavo', 'index.js'))}); `
    + "console.log(process.report.getReport().sharedObjects.filter((f) => f.endsWith('.node')).join())"],
  { cwd: where.dir, env: childEnv({}), encoding: 'utf8' });
  return r.status === 0 && r.stdout.trim() === where.own;
}

test('a module that built but does not carry the values is never put in place', () => {
  const where = app();
  const first = build(where);
  assert.equal(first.status, 0, first.shown);
  assert.ok(loads(where), 'the first build should load');
  const before = pair(where);
  // The declared file now holds other values; the stand-in still makes the defaults.
  fs.writeFileSync(path.join(where.dir, 'config', 'tessavo.json'), JSON.stringify(otherValues()));
  const second = build(where);
  assert.equal(second.status, 1, second.shown);
  assert.match(second.stderr, /does not carry the values of .*Nothing was put in place: the module that was there is kept/s,
    second.shown);
  assert.deepEqual(pair(where), before, 'the module or its stamp changed');

  // The control: a build that puts the module in place before checking it.
  const file = path.join(where.pkg, 'bin', 'build.js');
  const text = fs.readFileSync(file, 'utf8');
  const put = '    const { module } = where.put(built);\n';
  const check = '    const check = spawnSync(';
  assert.ok(text.includes(put) && text.includes(check), 'the control did not find the put and the check');
  fs.writeFileSync(file, text.replace(put, '').replace(check, `${put}${check}`));
  const control = build(where);
  assert.equal(control.status, 1, control.shown);
  assert.notDeepEqual(pair(where), before, 'the control should have replaced the module');
});

test('a replacement that fails keeps the module that was there and its stamp', async (t) => {
  for (const [name, fail] of [['the module\'s rename fails', 'tessavo-addon.node'],
    ['the stamp\'s rename fails', 'tessavo-addon.node.stamp.json']]) {
    await t.test(name, () => {
      const where = app();
      assert.equal(build(where).status, 0);
      const before = pair(where);
      const r = build(where, { NODE_OPTIONS: `--require ${inject}`, TESSAVO_TEST_RENAME_FAIL: fail });
      assert.equal(r.status, 1, r.shown);
      assert.match(r.stderr, /could not put the new (module|stamp) in place of .*\(EPERM\); the module that was there and its stamp are kept/,
        r.shown);
      assert.deepEqual(pair(where), before, 'the module or its stamp changed');
      assert.ok(loads(where), 'the module that was there should still load');
      assert.deepEqual(fs.readdirSync(path.dirname(where.own)).sort(),
        ['tessavo-addon.node', 'tessavo-addon.node.stamp.json'], 'temporary files were left behind');
    });
  }
  await t.test('control: without putting the old module back, a failed stamp rename loses it', () => {
    const where = app();
    assert.equal(build(where).status, 0);
    const before = pair(where);
    const file = path.join(where.pkg, 'lib', 'app-modules.js');
    const text = fs.readFileSync(file, 'utf8');
    const restore = 'if (hadOld) fs.renameSync(backup, file);';
    assert.ok(text.includes(restore), 'the control did not find the restore');
    fs.writeFileSync(file, text.replace(restore, 'if (hadOld) { /* not put back */ }'));
    build(where, { NODE_OPTIONS: `--require ${inject}`, TESSAVO_TEST_RENAME_FAIL: 'tessavo-addon.node.stamp.json' });
    const after = pair(where);
    assert.notEqual(after.sha, before.sha, 'the control should have lost the old module');
    assert.equal(after.agree, false);
  });
});

test('two builds for one app at once: one waits, and the module ends under its own stamp', async (t) => {
  // The first build pauses between putting its module and its stamp in place:
  // without the lock the second one's pair lands in that gap.
  const race = async (where) => {
    const first = buildAsync(where, { NODE_OPTIONS: `--require ${inject}`, TESSAVO_TEST_RENAME_PAUSE: '1500' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const second = buildAsync(where);
    return Promise.all([first, second]);
  };
  await t.test('with the lock', async () => {
    const where = app();
    const results = await race(where);
    for (const r of results) assert.equal(r.status, 0, r.out);
    assert.ok(results.some((r) => /^tessavo-addon build: waiting for another build of this app \(pid \d+/m.test(r.out)),
      results.map((r) => r.out).join('\n'));
    assert.equal(pair(where).agree, true, 'the module is not the one its stamp was made for');
    assert.ok(loads(where));
    assert.ok(!fs.existsSync(path.join(where.dir, 'tessavo', '.tessavo-build.lock')), 'the lock was left behind');
  });
  await t.test('control: without the lock the module ends under the other build\'s stamp', async () => {
    const where = app();
    const file = path.join(where.pkg, 'lib', 'app-modules.js');
    const text = fs.readFileSync(file, 'utf8');
    const head = 'function withLock(dir, fn, { waitMs';
    assert.ok(text.includes(head), 'the control did not find withLock');
    fs.writeFileSync(file, text.replace(head, 'function withLock(dir, fn) { return fn(); }\nfunction unusedLock(dir, fn, { waitMs'));
    await race(where);
    assert.equal(pair(where).agree, false, 'the control should have left a module under another stamp');
  });
  await t.test('a lock whose process is gone is taken over', () => {
    const where = app();
    const gone = spawnSync(process.execPath, ['-e', 'console.log(process.pid)'], { encoding: 'utf8' });
    fs.mkdirSync(path.join(where.dir, 'tessavo'), { recursive: true });
    fs.writeFileSync(path.join(where.dir, 'tessavo', '.tessavo-build.lock'),
      JSON.stringify({ pid: Number(gone.stdout), host: os.hostname(), since: Date.now(), id: 'gone' }));
    const r = build(where);
    assert.equal(r.status, 0, r.shown);
    assert.doesNotMatch(r.stdout, /waiting/, r.shown);
  });
});

test('the install step refuses a prebuilt file that loads but answers wrong, and builds from source', async (t) => {
  // The package's defaults are other values than the prebuilt file (the
  // module under test) carries: it loads, and its public key is not theirs.
  const setup = () => {
    const where = app();
    fs.writeFileSync(path.join(where.dir, 'package.json'), JSON.stringify({ name: 'app',
      dependencies: { 'tessavo-addon': '^1.0.0' } }));
    fs.writeFileSync(path.join(where.pkg, 'config', 'builtin.json'), JSON.stringify(otherValues()));
    fs.mkdirSync(path.join(where.pkg, 'prebuilds', target), { recursive: true });
    fs.copyFileSync(addonPath, path.join(where.pkg, 'prebuilds', target, 'tessavo-addon.node'));
    return where;
  };
  const install = (where) => spawnSync(process.execPath, [path.join(where.pkg, 'tools', 'install.js')],
    { cwd: where.pkg, env: childEnv({}), encoding: 'utf8' });
  await t.test('the check', () => {
    const r = install(setup());
    assert.match(r.stdout, /building the module from source \(the prebuilt file does not load here: .*public key/, r.stdout);
  });
  await t.test('control: without the known answers the wrong file is kept', () => {
    const where = setup();
    const file = path.join(where.pkg, 'tools', 'install.js');
    const text = fs.readFileSync(file, 'utf8');
    const changed = text.replace(/throw new Error\('(md5 of the empty text is wrong|its public key[^']*)'\)/g, 'void 0');
    assert.notEqual(changed, text, 'the control did not find the known answers');
    fs.writeFileSync(file, changed);
    const r = install(where);
    assert.match(r.stdout, /using the prebuilt/, `${r.stdout}${r.stderr}`);
  });
});
