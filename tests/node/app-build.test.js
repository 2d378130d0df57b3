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
const { appModulePath } = require('../../lib/app/app-modules');
const { damagedCopy, shipPrebuilt } = require('./support/module-files');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-app-build-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const target = `${process.platform}-${process.arch}`;
const foreign = `${process.platform}-${process.arch === 'arm64' ? 'x64' : 'arm64'}`;
const defaults = fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8');
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The preload: TESSAVO_TEST_RENAME_FAIL names the ends of destination names
// whose rename fails with EPERM, TESSAVO_TEST_WRITE_FAIL those of files whose
// writing fails with EACCES (comma-joined); TESSAVO_TEST_PAUSE the
// milliseconds to wait before and after each step of a switch (the
// pointer's rename, the removal of a set).
const inject = path.join(tmp, 'inject.js');
fs.writeFileSync(inject, `'use strict';
const fs = require('node:fs');
const { renameSync, rmSync, writeFileSync } = fs;
const list = (name) => (process.env[name] || '').split(',').filter(Boolean);
const fail = list('TESSAVO_TEST_RENAME_FAIL');
const writeFail = list('TESSAVO_TEST_WRITE_FAIL');
const pause = Number(process.env.TESSAVO_TEST_PAUSE || 0);
const wait = () => pause && Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, pause);
const refuse = (code, what) => { const err = new Error(code + ': ' + what); err.code = code; throw err; };
fs.renameSync = function (from, to) {
  if (fail.some((end) => String(to).endsWith(end))) refuse('EPERM', 'operation not permitted, rename');
  const step = String(to).endsWith('current.json');
  if (step) wait();
  const r = renameSync.call(this, from, to);
  if (step) wait();
  return r;
};
fs.rmSync = function (file, options) {
  const step = /[\\\\/]set-[^\\\\/]*$/.test(String(file));
  if (step) wait();
  const r = rmSync.call(this, file, options);
  if (step) wait();
  return r;
};
fs.writeFileSync = function (file, ...rest) {
  if (writeFail.some((end) => String(file).endsWith(end))) refuse('EACCES', 'permission denied, open');
  return writeFileSync.call(this, file, ...rest);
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
if (process.env.TESSAVO_TEST_BUILD_FAILS) {
  console.error('stand-in: the build fails');
  process.exit(3);
}
fs.writeFileSync(path.join(out, 'Release', 'tessavo-addon.node'),
  Buffer.concat([fs.readFileSync(${JSON.stringify(addonPath)}), Buffer.from(String(process.pid))]));
`);
  fs.mkdirSync(path.join(dir, 'node_modules', 'node-addon-api'));
  fs.writeFileSync(path.join(dir, 'node_modules', 'node-addon-api', 'package.json'), '{"name":"node-addon-api"}');
  // The module of the current set, and its stamp.
  // A prebuilt file for another processor, as it ships (this machine's
  // module is built from source, by the stand-in).
  shipPrebuilt(pkg, foreign, fs.readFileSync(damagedCopy(addonPath, path.join(dir, 'foreign.node'), 'foreign')));
  const own = () => appModulePath(dir, null, target);
  return { dir, pkg, own, stamp: () => `${own()}.stamp.json` };
}

const childEnv = (env) => {
  const e = { ...process.env, ...env };
  for (const k of ['TESSAVO_ADDON_PATH', 'TESSAVO_BUILTIN', 'INIT_CWD']) delete e[k];
  return e;
};
// A control: the package copy's file `rel` with `from` replaced by `to`.
function patch(where, rel, from, to) {
  const file = path.join(where.pkg, rel);
  const text = fs.readFileSync(file, 'utf8');
  assert.ok(text.includes(from), `the control did not find ${from} in ${rel}`);
  fs.writeFileSync(file, text.replace(from, to));
}
const buildArgs = (where, extra = []) => [path.join(where.pkg, 'bin', 'tessavo.js'), 'build', ...extra];

function build(where, env = {}, extra = []) {
  const r = spawnSync(process.execPath, buildArgs(where, extra), { cwd: where.dir, env: childEnv(env),
    encoding: 'utf8' });
  return { ...r, shown: `status ${r.status}\n${r.stdout}${r.stderr}` };
}

function buildAsync(where, env = {}, extra = []) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, buildArgs(where, extra), { cwd: where.dir, env: childEnv(env) });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (status) => resolve({ status, out }));
  });
}

// The module and stamp in place: their bytes, and whether they agree.
function pair(where) {
  const bytes = fs.readFileSync(where.own());
  const stampText = fs.readFileSync(where.stamp(), 'utf8');
  return { sha: sha256(bytes), stampText, agree: JSON.parse(stampText).sha256 === sha256(bytes) };
}

// Whether the app's own entry loads the app's module.
function loads(where) {
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(where.dir, 'tessavo', 'index.js'))}); `
    + "console.log(process.report.getReport().sharedObjects.filter((f) => f.endsWith('.node')).join())"],
  { cwd: where.dir, env: childEnv({}), encoding: 'utf8' });
  return r.status === 0 && r.stdout.trim() === where.own();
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
  const put = '    const written = put(built);\n';
  const check = '    const check = spawnSync(';
  assert.ok(text.includes(put) && text.includes(check), 'the control did not find the put and the check');
  fs.writeFileSync(file, text.replace(put, '').replace(check, `${put}${check}`));
  const control = build(where);
  assert.equal(control.status, 1, control.shown);
  assert.notDeepEqual(pair(where), before, 'the control should have replaced the module');
});

// The app's modules folder: every file in it.
const listing = (where) => fs.readdirSync(path.join(where.dir, 'tessavo'), { recursive: true }).sort();

test('a switch that fails keeps the set that was there, whole', async (t) => {
  const cases = [
    // [name, environment of the build, the message]
    ['the pointer\'s rename fails (Windows refuses it while the file is open)', { TESSAVO_TEST_RENAME_FAIL: 'current.json' },
      /could not switch .*current\.json to the new modules \(EPERM: operation not permitted\); the modules that were there and their stamps are kept/],
    ['a file of the new set cannot be written', { TESSAVO_TEST_WRITE_FAIL: 'tessavo-addon.node.stamp.json' },
      /could not write the new modules in .*tessavo \(EACCES: permission denied\); the modules that were there and their stamps are kept/],
  ];
  for (const [name, env, message] of cases) {
    await t.test(name, () => {
      const where = app();
      assert.equal(build(where).status, 0);
      const before = [pair(where), listing(where)];
      const r = build(where, { NODE_OPTIONS: `--require ${inject}`, ...env });
      assert.equal(r.status, 1, r.shown);
      assert.match(r.stderr, message, r.shown);
      assert.deepEqual([pair(where), listing(where)], before, 'the set there changed, or a new one was left behind');
      assert.ok(loads(where), 'the module that was there should still load');
    });
  }
});

test('a process started between the steps of a switch loads the old set or the new one, never neither', async (t) => {
  // The build pauses before and after each step of its switch (the pointer's
  // rename, each removal of an old set) while apps start one after another.
  const during = async (where) => {
    assert.equal(build(where).status, 0);
    const old = pair(where).sha;
    let done = false;
    const building = buildAsync(where, { NODE_OPTIONS: `--require ${inject}`, TESSAVO_TEST_PAUSE: '300' })
      .then((r) => { done = true; return r; });
    const seen = [];
    while (!done) {
      seen.push(await new Promise((resolve) => {
        const child = spawn(process.execPath, ['-e', `require(${JSON.stringify(path.join(where.dir, 'tessavo', 'index.js'))}); `
          + 'const f = Object.keys(require.cache).find((k) => k.endsWith(".node")); '
          + 'console.log(require("node:crypto").createHash("sha256").update(require("node:fs").readFileSync(f)).digest("hex"))'],
        { cwd: where.dir, env: childEnv({}) });
        let out = '';
        child.stdout.on('data', (d) => { out += d; });
        child.stderr.on('data', (d) => { out += d; });
        child.on('close', (status) => resolve(status === 0 ? out.trim() : `failed: ${out}`));
      }));
    }
    const r = await building;
    assert.equal(r.status, 0, r.out);
    return { seen, old, now: pair(where).sha };
  };
  await t.test('each one loads a whole set', async () => {
    const { seen, old, now } = await during(app());
    assert.notEqual(old, now);
    assert.ok(seen.length >= 3, `too few apps started during the switch: ${seen.length}`);
    assert.deepEqual(seen.filter((sha) => sha !== old && sha !== now), [], 'an app loaded neither set');
  });
  await t.test('control: a switch that removes the old set before it names the new one leaves apps with neither',
    async () => {
      const where = app();
      const file = path.join(where.pkg, 'lib', 'app', 'app-modules.js');
      const text = fs.readFileSync(file, 'utf8');
      const steps = '      switchTo(folder, name, id);\n';
      const removal = '    removeOldSets(folder, name);\n';
      assert.ok(text.includes(steps) && text.includes(removal), 'the control did not find the steps');
      fs.writeFileSync(file, text.replace(removal, '').replace(steps, `      removeOldSets(folder, name);\n${steps}`));
      const { seen, old, now } = await during(where);
      assert.ok(seen.some((sha) => sha !== old && sha !== now), `the control should have left an app with neither: ${seen}`);
    });
});

test('two builds for one app at once: one waits, so neither loses the other\'s module', async (t) => {
  // One build makes this machine's module (from source), the other another
  // target's from its prebuilt file; each pauses before its switch: without
  // the lock both start from the same set, and the later switch drops the
  // other build's module (or the set it names is the one the other removed).
  const race = async (where) => {
    const env = { NODE_OPTIONS: `--require ${inject}`, TESSAVO_TEST_PAUSE: '700' };
    const first = buildAsync(where, env);
    await new Promise((resolve) => setTimeout(resolve, 200));
    const second = buildAsync(where, env, ['--target', foreign]);
    return Promise.all([first, second]);
  };
  const both = (where) => [target, foreign].filter((t) => fs.existsSync(appModulePath(where.dir, null, t)));
  await t.test('with the lock', async () => {
    const where = app();
    const results = await race(where);
    for (const r of results) assert.equal(r.status, 0, r.out);
    assert.ok(results.some((r) => /^tessavo-addon build: waiting for another build of this app \(pid \d+/m.test(r.out)),
      results.map((r) => r.out).join('\n'));
    assert.deepEqual(both(where), [target, foreign], 'a module of one build was lost');
    assert.ok(!fs.existsSync(path.join(where.dir, 'tessavo', '.tessavo-build.lock')), 'the lock was left behind');
  });
  await t.test('control: without the lock one build\'s module is lost', async () => {
    const where = app();
    patch(where, 'lib/app/app-modules.js', 'function withLock(dir, fn, { waitMs',
      'function withLock(dir, fn) { return fn(); }\nfunction unusedLock(dir, fn, { waitMs');
    const results = await race(where);
    assert.notDeepEqual(both(where), [target, foreign],
      `the control should have lost a module: ${results.map((r) => r.out).join('\n')}`);
  });
});

test('with a 0600 settings file no module, stamp or build log can be read by others', async (t) => {
  // The modes themselves are looked at: the tests run as root, which reads any file.
  const run = (where) => {
    fs.chmodSync(path.join(where.dir, 'config', 'tessavo.json'), 0o600);
    const made = [build(where), build(where, {}, ['--target', foreign])];
    for (const r of made) assert.equal(r.status, 0, r.shown);
    const failedBuild = build(where, { TESSAVO_TEST_BUILD_FAILS: '1' });
    assert.equal(failedBuild.status, 1, failedBuild.shown);
    const log = /The whole log is in (.*\.log)\./.exec(failedBuild.stderr);
    assert.ok(log, failedBuild.shown);
    const files = [where.own(), where.stamp(), appModulePath(where.dir, null, foreign),
      `${appModulePath(where.dir, null, foreign)}.stamp.json`, log[1]];
    const modes = Object.fromEntries(files.map((f) => [f, fs.statSync(f).mode & 0o777]));
    fs.rmSync(log[1]);
    return modes;
  };
  await t.test('owner only', () => {
    for (const [file, mode] of Object.entries(run(app()))) {
      assert.equal(mode & 0o077, 0, `${file} has mode ${mode.toString(8)}`);
      assert.notEqual(mode & 0o400, 0, `${file} cannot be read by its owner`);
    }
  });
  await t.test('control: modules and stamps written with mode 0666 can be read by others', () => {
    const where = app();
    patch(where, 'lib/app/app-modules.js', 'return { module: 0o755 & classes, stamp: 0o644 & classes };',
      'return { module: 0o666, stamp: 0o666 };');
    assert.ok(Object.values(run(where)).some((mode) => (mode & 0o004) !== 0), 'the control should be readable by others');
  });
});

// A child node run as the user nobody, for what a user without the rights
// sees: the tests run as root, which reads and writes any file.
const canDropRights = process.getuid && process.getuid() === 0
  && spawnSync('setpriv', ['--version'], { encoding: 'utf8' }).status === 0;
const asNobody = (args, cwd) => spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
  process.execPath, ...args], { cwd, env: childEnv({}), encoding: 'utf8' });

test('a settings file or a modules folder this user may not read or write is named as such',
  { skip: !canDropRights && 'needs root and setpriv, to run a child as another user' }, async (t) => {
    fs.chmodSync(tmp, 0o755);
    const probe = (where) => asNobody(['-e', `try { require(${JSON.stringify(path.join(where.dir, 'tessavo', 'index.js'))}); `
      + 'console.log("loaded"); } catch (e) { console.log(e.code + ": " + e.message); }'], where.dir);
    // The app's module made with its own values from a prebuilt file for this machine.
    const unreadable = () => {
      const where = app(JSON.stringify(otherValues(), null, 2));
      shipPrebuilt(where.pkg, target, fs.readFileSync(addonPath));
      const r = build(where, {}, ['--target', target]);
      assert.equal(r.status, 0, r.shown);
      fs.chmodSync(path.join(where.dir, 'config', 'tessavo.json'), 0o600);
      return where;
    };
    await t.test('the loader refuses the module where it cannot read the declared settings file', () => {
      const r = probe(unreadable());
      assert.match(r.stdout, /^ERR_TESSAVO_ADDON_NOT_BUILT: .*\n.*: the declared settings file config\/tessavo\.json is there but cannot be read \(EACCES: permission denied\), so the module cannot be checked against it\n/,
        `${r.stdout}${r.stderr}`);
    });
    await t.test('control: a loader that takes an unreadable settings file for an absent one loads the module', () => {
      const where = unreadable();
      patch(where, 'lib/trust/trust.js', "const absent = err.code === 'ENOENT' || err.code === 'ENOTDIR';",
        'const absent = true;');
      assert.equal(probe(where).stdout, 'loaded\n');
    });
    await t.test('build: the settings file cannot be read, status 1', () => {
      const where = unreadable();
      const r = asNobody([path.join(where.pkg, 'bin', 'tessavo.js'), 'build', '--target', foreign], where.dir);
      assert.equal(r.status, 1, `${r.stdout}${r.stderr}`);
      assert.match(r.stderr, /^tessavo-addon build: cannot read the settings file .*tessavo\.json \(declared in .*\): EACCES: permission denied\n$/,
        r.stderr);
    });
    await t.test('build: a modules folder it may not write in, status 1', () => {
      const where = app();
      const r = asNobody([path.join(where.pkg, 'bin', 'tessavo.js'), 'build', '--target', foreign], where.dir);
      assert.equal(r.status, 1, `${r.stdout}${r.stderr}`);
      assert.match(r.stderr, /^tessavo-addon build: cannot write in the modules folder .*tessavo \(EACCES: permission denied\): nothing was changed\n$/,
        r.stderr);
    });
  });

// A process that takes the lock of `dir` through lib/app/app-modules.js of
// `lib` (at `startAt`, a wall-clock time), notes when it is inside, stays
// 300 ms and lets go; it prints "done" or the error it got. The preload
// makes every read of the lock file 150 ms slower, which widens any gap
// between a look at the lock and what is done on it.
const locker = path.join(tmp, 'locker.js');
fs.writeFileSync(locker, `'use strict';
const fs = require('node:fs');
const [lib, dir, log, startAt, waitMs] = process.argv.slice(2);
const { withLock } = require(lib);
const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
sleep(Math.max(0, Number(startAt) - Date.now()));
try {
  withLock(dir, () => {
    fs.appendFileSync(log, 'in\\n');
    sleep(300);
    fs.appendFileSync(log, 'out\\n');
  }, { waitMs: Number(waitMs) });
  console.log('done');
} catch (err) {
  console.log(err.constructor.name + ': ' + err.message);
}
`);
const slowLock = path.join(tmp, 'slow-lock.js');
fs.writeFileSync(slowLock, `'use strict';
const fs = require('node:fs');
const { readFileSync } = fs;
fs.readFileSync = function (file, ...rest) {
  const r = readFileSync.call(this, file, ...rest);
  if (/\\.tessavo-build\\.lock/.test(String(file))) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 150);
  return r;
};
`);

const lockAt = (dir) => path.join(dir, '.tessavo-build.lock');
// The lock record a build writes, for `pid`.
function lockRecord(pid, fields = {}) {
  const start = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return JSON.stringify({ pid, host: os.hostname(), boot: fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim(),
    start: start.slice(start.lastIndexOf(')') + 2).split(' ')[19], since: Date.now(), id: 'test', ...fields });
}
const noProc = !fs.existsSync('/proc/self/stat') && 'this system has no /proc to read start times from';

// Runs one locker per delay (ms after a common start) on `dir`; resolves
// with what each printed and the log of who was inside when.
async function lockers(lib, dir, delays, waitMs = 20000) {
  const log = path.join(dir, `inside-${n++}.log`);
  const startAt = Date.now() + 500;
  const outs = await Promise.all(delays.map((d) => new Promise((resolve) => {
    const child = spawn(process.execPath, ['--require', slowLock, locker, lib, dir, log, String(startAt + d),
      String(waitMs)], { env: childEnv({}) });
    let out = '';
    child.stdout.on('data', (x) => { out += x; });
    child.stderr.on('data', (x) => { out += x; });
    // A stale lock never taken over would hold it for the whole wait: fail in seconds instead.
    const timer = setTimeout(() => child.kill(), 15000);
    child.on('close', () => { clearTimeout(timer); resolve(out.trim()); });
  })));
  return { outs, inside: fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [] };
}
// Whether two were ever inside at once: an "in" after an "in" with no "out" between.
const overlapped = (inside) => inside.some((line, i) => line === 'in' && inside[i - 1] === 'in');

test('the lock: a stale one is taken over at once and by one process only; a live holder is waited for',
  { skip: noProc }, async (t) => {
    const gone = () => Number(spawnSync(process.execPath, ['-e', 'console.log(process.pid)'], { encoding: 'utf8' }).stdout);
    const lib = path.join(root, 'lib', 'app', 'app-modules.js');
    const cases = [
      // [name, the lock there, taken over]
      ['its process is gone', () => lockRecord(process.pid, { pid: gone() }), true],
      ['its pid is another process\'s now (another start time)', () => lockRecord(process.pid, { start: '1' }), true],
      ['it was taken before the machine started again', () => lockRecord(process.pid, { boot: 'another-boot' }), true],
      ['a live holder', () => lockRecord(process.pid), false],
      ['a live holder on a system without start times, lately', () => lockRecord(process.pid, { start: null, boot: null }),
        false],
    ];
    for (const [name, record, taken] of cases) {
      await t.test(name, async () => {
        const dir = fs.mkdtempSync(path.join(tmp, 'lock-'));
        fs.writeFileSync(lockAt(dir), record());
        const { outs } = await lockers(lib, dir, [0], 1500);
        if (taken) assert.deepEqual(outs, ['done']);
        else assert.match(outs[0], /^LockError: another build of this app \(pid \d+\) holds .*it did not finish in time/);
      });
    }
    // Two processes that find one stale lock, one a little after the other.
    const race = async (libFile) => {
      const runs = [];
      for (const delay of [0, 40, 80]) {
        const dir = fs.mkdtempSync(path.join(tmp, 'race-'));
        fs.writeFileSync(lockAt(dir), lockRecord(process.pid, { pid: gone() }));
        runs.push(await lockers(libFile, dir, [0, delay]));
      }
      return runs;
    };
    await t.test('two processes racing for a stale lock: never both inside', async () => {
      for (const { outs, inside } of await race(lib)) {
        assert.deepEqual(outs, ['done', 'done']);
        assert.equal(overlapped(inside), false, `both were inside: ${inside}`);
      }
    });
    await t.test('control: a take-over that looks, compares and deletes lets both in', async () => {
      const copy = path.join(tmp, 'lock-control');
      fs.cpSync(path.join(root, 'lib'), copy, { recursive: true });
      const file = path.join(copy, 'app', 'app-modules.js');
      const text = fs.readFileSync(file, 'utf8');
      const head = 'function breakStale(file, text, mine, id) {';
      assert.ok(text.includes(head), 'the control did not find breakStale');
      fs.writeFileSync(file, text.replace(head, `${head}\n  if (lockText(file) === text) fs.rmSync(file, { force: true });\n`
        + '  return;\n}\nfunction unusedBreak(file, text, mine, id) {'));
      const runs = await race(file);
      assert.ok(runs.some(({ inside }) => overlapped(inside)), `the control should have let both in: ${JSON.stringify(runs)}`);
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
