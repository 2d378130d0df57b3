'use strict';
// An app with its own built-in values, as its developer works with npm, pnpm,
// Yarn and Bun: the packed tarball (with its prebuilt files) installed into a
// fresh app folder that declares its settings file in package.json;
// `tessavo-addon build` makes its module from the prebuilt file with no build
// tools, and a build from source without them names the command that adds
// them. After every step the app either
// loads a module with its own values or fails with the error that names the
// declared file and `npx tessavo-addon build`; never the defaults the prebuilt
// files carry.
//
// Steps: install without install steps, `tessavo-addon build --from-source`
// without the build tools, `tessavo-addon build` with stand-ins for CMake and
// the compilers that must not be called (the module goes into the app's own
// folder), the app's
// modules moved away, a
// module for another processor, a module cut short, a build from a malformed
// and from a refused settings file (the module in place stays), the
// manager's rebuild (the install step builds from the declaration), and an
// install from the lockfile (npm ci, ...) without install steps (the app's
// module in the app serves) and, with the module gone, with them. The control: the same check with
// the loader's fallback put back (the declaration not looked up) must see the
// defaults.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { root } = require('../node/support/addon');
const { otherValues } = require('../node/support/builtin-settings');
const { run, pack, cleanEnv, buildToolStandIns, runtimeDependency } = require('../node/support/package');
const { MANAGERS } = require('./managers');
const { whoseValues } = require('./values-probe');
const { damagedCopy } = require('../node/support/module-files');
const { readStamp, sha256, appModulePath } = require('../../lib/app/app-modules');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-own-values-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const foreignPrebuilt = path.join(root, 'prebuilds', process.arch === 'arm64' ? 'linux-x64' : 'linux-arm64',
  'tessavo-addon.node');
assert.ok(fs.existsSync(foreignPrebuilt), `${foreignPrebuilt} is missing: run npm run prebuilds`);

const tools = buildToolStandIns(tmp);

let tarball;
const packOnce = () => tarball || (tarball = pack(tmp));

const own = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const TOOLS = ['cmake-js', 'node-addon-api'].map((n) => `${n}@${own.devDependencies[n]}`);
const DECLARED = 'config/tessavo.json';
const here = `${process.platform}-${process.arch}`;

// Whose values the app gets, loading its own entry or the entry file given.
const probe = (app, entry, declared = path.join(app, DECLARED)) => whoseValues(app, declared, entry);

// The app's own values, or the error naming the declared file and the
// command; with the app's modules folder gone, its entry with them, Node's
// own error for the missing entry.
function ownOrRefused(got) {
  if (got.values) return got.values === 'own' ? null : `the app got the ${got.values} values`;
  if (got.code === 'MODULE_NOT_FOUND' && /Cannot find module '.*tessavo[\\/]index\.js'/.test(got.message)) return null;
  if (got.code !== 'ERR_TESSAVO_ADDON_NOT_BUILT') return `unexpected error ${got.code}: ${got.message}`;
  if (!got.message.includes(`\`npx tessavo-addon build --target ${here}\``) || !got.message.includes(DECLARED)) {
    return `the error does not name ${DECLARED} and \`npx tessavo-addon build --target ${here}\`: ${got.message}`;
  }
  return null;
}

function expectRefused(app, step) {
  const got = probe(app);
  assert.equal(ownOrRefused(got), null, step);
  assert.ok(got.code, `${step}: the package should refuse to load, got the ${got.values} values`);
}

function expectOwn(app, step) {
  const got = probe(app);
  assert.equal(ownOrRefused(got), null, step);
  assert.equal(got.values, 'own', `${step}: ${got.message}`);
}

for (const [name, manager] of Object.entries(MANAGERS)) {
  test(`${name}: an app's own values, from install to the lockfile install, never the defaults`,
    { timeout: 15 * 60 * 1000 }, async (t) => {
      const [cmd, lead] = manager.command();
      const env = manager.env ? manager.env(tmp) : {};
      const pm = (args, cwd) => run(cmd, [...lead, ...args], cwd, { timeout: 6 * 60 * 1000, env });
      const ok = (r, step) => assert.equal(r.status, 0, `${step}: ${r.shown}`);
      const app = path.join(tmp, name);
      fs.mkdirSync(path.join(app, 'config'), { recursive: true });
      const values = otherValues();
      fs.writeFileSync(path.join(app, DECLARED), JSON.stringify(values, null, 2));
      fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({
        name: 'tessavo-app', version: '1.0.0', private: true, 'tessavo-addon': { builtin: DECLARED },
      }, null, 2));
      ok(pm(manager.add(packOnce(), false), app), 'adding the package without install steps');
      // Nothing but the package (pnpm keeps each package in node_modules/.pnpm).
      const modules = path.join(app, 'node_modules');
      const store = path.join(modules, '.pnpm');
      const others = [...fs.readdirSync(modules).filter((f) => !f.startsWith('.')),
        ...(fs.existsSync(store) ? fs.readdirSync(store).filter((f) => f.includes('@')) : [])]
        .filter((f) => !f.startsWith('tessavo-addon') && !runtimeDependency(f));
      assert.deepEqual(others, [], `${name} installed other packages with the package`);
      const du = spawnSync('du', ['-sb', modules], { encoding: 'utf8' });
      t.diagnostic(`${name}: node_modules with the package alone: ${du.stdout.split('\t')[0]} bytes (du -sb)`);
      const pkg = () => fs.realpathSync(path.join(app, 'node_modules', 'tessavo-addon'));
      // The app's module lives in the app, never in the package folder.
      const ownModules = path.join(app, 'tessavo');
      const moduleFile = () => appModulePath(app, null);
      expectRefused(app, 'installed without install steps');

      // Without the build tools, a build from source gives the command that
      // adds them; the module made from the prebuilt file needs none.
      const tessavo = (args) => pm([...manager.exec, ...args], app);
      const noTools = tessavo(['build', '--from-source']);
      assert.equal(noTools.status, 1, noTools.shown);
      assert.ok(noTools.stderr.includes(`\n  ${manager.addsDev} ${TOOLS.join(' ')}\n`), noTools.shown);
      expectRefused(app, 'a build from source without the build tools');

      // With stand-ins for CMake and the compilers first on PATH: none is called.
      tools.reset();
      const built = run(cmd, [...lead, ...manager.exec, 'build'], app, { timeout: 6 * 60 * 1000,
        env: { ...env, ...tools.env() } });
      ok(built, 'tessavo-addon build');
      assert.equal(tools.calls(), '', `a build tool was called: ${built.shown}`);
      assert.ok(built.stdout.includes(`sealed the built-in values from ${path.join(app, DECLARED)} into a copy of the `
        + `package's prebuilt file for ${process.platform}-${process.arch}; nothing was compiled\n`), built.shown);
      assert.ok(built.stdout.includes(`wrote ${moduleFile()}\n`), built.shown);
      const verified = () => tessavo(['verify', '--builtin', DECLARED]);
      ok(verified(), 'tessavo-addon verify after tessavo-addon build');
      expectOwn(app, 'after tessavo-addon build');

      // The control: the package entry without its refusal takes the
      // prebuilt file in the app, and the check sees it.
      const control = path.join(pkg(), 'index-control.js');
      fs.writeFileSync(control, fs.readFileSync(path.join(pkg(), 'index.js'), 'utf8')
        .replace('const [declaring] = declaringApps(__dirname, places());', 'const declaring = null;'));
      assert.ok(!fs.existsSync(path.join(pkg(), 'build', 'Release')), 'the package folder holds a module');
      const away = path.join(tmp, `${name}-modules-away`);
      fs.renameSync(ownModules, away);
      expectRefused(app, 'the app\'s modules moved away');
      assert.notEqual(ownOrRefused(probe(app, control)), null, 'the control should have got the defaults');
      const r = verified();
      assert.equal(r.status, 2, `verify with the modules moved away: ${r.shown}`);
      assert.match(r.stderr, /`npx tessavo-addon build --target [\w-]+`/, r.shown);
      fs.renameSync(away, ownModules);
      expectOwn(app, 'the modules back');

      // Damaged modules: refused by the package and by verify --module (status
      // 2), never run; the two of full length only a digest tells apart.
      const good = fs.readFileSync(moduleFile());
      const kept = path.join(tmp, `${name}-good.node`);
      fs.writeFileSync(kept, good);
      for (const [step, damage] of [
        ['a module for another processor', () => fs.copyFileSync(foreignPrebuilt, moduleFile())],
        ['a module cut short', () => fs.writeFileSync(moduleFile(), good.subarray(0, 4096))],
        ['a module with a zero-filled tail', () => damagedCopy(kept, moduleFile(), 'zero-tail')],
        ['a module with a wild offset', () => damagedCopy(kept, moduleFile(), 'wild-offset')],
      ]) {
        damage();
        expectRefused(app, step);
        const check = tessavo(['verify', '--builtin', DECLARED, '--module', moduleFile()]);
        assert.equal(check.status, 2, `verify --module, ${step}: ${check.shown}`);
        assert.match(check.stderr, /^tessavo-addon: verify: will not load the module /, check.shown);
        fs.writeFileSync(moduleFile(), good);
      }
      expectOwn(app, 'the module put back');
      if (name === 'npm') {
        // The cases of builds from source need the build tools.
        ok(pm(manager.addDev(TOOLS), app), 'adding the build tools');
        await npmOnly({ app, pm, tessavo, verified, moduleFile, pkg, values });
      }

      // Builds from bad settings files fail as bad input and keep the module.
      const malformed = path.join(app, 'config', 'malformed.json');
      fs.writeFileSync(malformed, JSON.stringify(values).slice(0, -10));
      const refused = path.join(app, 'config', 'refused.json');
      fs.writeFileSync(refused, JSON.stringify({ ...values, xdConstant: 'short' }));
      for (const [file, message] of [[malformed, /is not valid JSON/], [refused, /xdConstant: .*\n.*The module that was there is kept/]]) {
        const bad = tessavo(['build', '--builtin', file]);
        assert.equal(bad.status, 2, bad.shown);
        assert.match(bad.stderr, message, bad.shown);
        ok(verified(), `tessavo-addon verify after a build from ${path.basename(file)}`);
      }

      // The manager's rebuild runs the install step, which builds from the declaration.
      fs.rmSync(ownModules, { recursive: true });
      if (manager.allow) ok(pm(manager.allow, app), 'allowing the install step');
      const rebuilt = pm(manager.rebuild, app);
      ok(rebuilt, 'rebuild');
      ok(verified(), 'tessavo-addon verify after the rebuild');
      expectOwn(app, 'after the rebuild');

      // From the lockfile, without install steps: the app's module is the
      // app's, and serves as it is.
      fs.rmSync(path.join(app, 'node_modules'), { recursive: true });
      ok(pm(manager.ci(false), app), 'install from the lockfile');
      expectOwn(app, 'installed from the lockfile without install steps');
      // Without it, and with install steps: the install step builds from the declaration.
      fs.rmSync(path.join(app, 'node_modules'), { recursive: true });
      fs.rmSync(ownModules, { recursive: true });
      const ci = pm(manager.ci(true), app);
      ok(ci, 'install from the lockfile with install steps');
      ok(verified(), 'tessavo-addon verify after the install from the lockfile');
      expectOwn(app, 'after the install from the lockfile');
    });
}

// A control copy of the app's own entry: it loads the app's modules through
// a copy of the package's lib/app/app-entry.js and lib/trust/trust.js (the checks of an
// app's module) in which `from` is replaced by `to`.
function controlEntry(pkg, app, name, from, to) {
  const lib = path.join(pkg, 'lib');
  const text = fs.readFileSync(path.join(lib, 'trust', 'trust.js'), 'utf8');
  const changed = text.replace(from, to);
  assert.notEqual(changed, text, `the control did not find ${from} in lib/trust/trust.js`);
  fs.writeFileSync(path.join(lib, 'trust', `trust-${name}.js`), changed);
  const entryText = fs.readFileSync(path.join(lib, 'app', 'app-entry.js'), 'utf8');
  assert.ok(entryText.includes("require('../trust/trust')"), 'the control did not find where the entry takes the checks');
  fs.writeFileSync(path.join(lib, 'app', `app-entry-${name}.js`),
    entryText.replace("require('../trust/trust')", `require('../trust/trust-${name}')`));
  const entry = path.join(app, `entry-${name}-control.js`);
  fs.writeFileSync(entry, `module.exports = require(${JSON.stringify(path.join(lib, 'app', `app-entry-${name}.js`))})`
    + `.load(${JSON.stringify(path.join(app, 'tessavo'))});\n`);
  return entry;
}

// The cases one manager shows for all (npm's app, after its first build, with
// the build tools added): a build from a mounted secret, a settings file that
// no longer parses, a build from source in the package folder, two builds
// from source at once and a failed replacement, each with what the app then
// loads.
function npmOnly({ app, tessavo, verified, moduleFile, pkg, values }) {
  const ok = (r, step) => assert.equal(r.status, 0, `${step}: ${r.shown}`);
  const declared = path.join(app, DECLARED);
  const pairAgrees = () => readStamp(moduleFile()).sha256 === sha256(fs.readFileSync(moduleFile()));

  // `npx cmake-js compile` in the package folder (a build there with the
  // defaults) leaves the app's module alone.
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [app] });
  ok(run(process.execPath, [cmakeJs, 'compile'], pkg(), { timeout: 5 * 60 * 1000 }), 'cmake-js compile in the package');
  ok(verified(), 'tessavo-addon verify after cmake-js compile in the package folder');
  expectOwn(app, 'after cmake-js compile in the package folder');
  // That build copied over the app's module, its stamp kept, in the app as
  // shipped (no settings file, so no values room to compare): refused by the
  // stamp's digest. The control: an entry without that check runs the
  // defaults as the app's module.
  const ownBytes = fs.readFileSync(moduleFile());
  const settingsAway = path.join(tmp, 'npm-settings-away.json');
  fs.renameSync(declared, settingsAway);
  fs.copyFileSync(path.join(pkg(), 'build', 'Release', 'tessavo-addon.node'), moduleFile());
  const copied = probe(app, undefined, settingsAway);
  assert.equal(copied.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(copied));
  assert.match(copied.message, /not the file its digest was taken of/);
  // (The entry opens the very bytes its check read: there is no second check to take out.)
  const unboundEntry = controlEntry(pkg(), app, 'unbound',
    'const { bytes, fault } = checkBytes(file, stamp, CHEAP.has(purpose));',
    'const bytes = fs.readFileSync(file); const fault = null;');
  assert.equal(probe(app, unboundEntry, settingsAway).values, 'defaults', 'the control should run the defaults');
  fs.writeFileSync(moduleFile(), ownBytes);
  fs.renameSync(settingsAway, declared);

  // A build from a secret mounted elsewhere, the declared file absent (a
  // container build): it says so, exits 0, and the module serves.
  const secret = path.join(tmp, 'run', 'secrets', 'tessavo.json');
  fs.mkdirSync(path.dirname(secret), { recursive: true });
  fs.renameSync(declared, secret);
  const mounted = tessavo(['build', '--builtin', secret]);
  ok(mounted, 'tessavo-addon build --builtin a mounted secret');
  assert.match(mounted.stdout, new RegExp(`sealing ${secret} \\(named by --builtin\\), not the declared ${DECLARED}`),
    mounted.shown);
  assert.equal(probe(app, undefined, secret).values, 'own', 'the module built from the secret');
  ok(tessavo(['verify', '--builtin', secret]), 'tessavo-addon verify --builtin the secret');
  // The declared file back with other values: refused, by values, not by path.
  fs.writeFileSync(declared, JSON.stringify({ ...values, xdConstant: 'x'.repeat(32) }));
  expectRefused(app, 'the declared file holds other values than the secret');
  fs.renameSync(secret, declared);
  expectOwn(app, 'the declared file holds the secret\'s values');

  // A settings file that is there but does not parse: refused, and every
  // command ends with status 2. The control: the same loader taking a
  // file that does not parse for an absent one loads the module.
  const text = fs.readFileSync(declared, 'utf8');
  const copy = path.join(tmp, 'npm-settings-copy.json');
  fs.writeFileSync(copy, text);
  fs.writeFileSync(declared, `${text.slice(0, -1)}  // edited\n}`);
  const unparsed = probe(app, undefined, copy);
  assert.equal(unparsed.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(unparsed));
  assert.match(unparsed.message, /the declared settings file config\/tessavo\.json is there but its values cannot be sealed/);
  const md5 = tessavo(['md5', 'x']);
  assert.equal(md5.status, 2, md5.shown);
  assert.match(md5.stderr, /its values cannot be sealed/, md5.shown);
  const control = controlEntry(pkg(), app, 'unparsed', 'if (sealed.fault) {', 'if (sealed.fault) { return pass;');
  assert.equal(probe(app, control, copy).values, 'own', 'the control should take the module');
  fs.writeFileSync(declared, text);

  // Two builds at once (from source, which takes its time): both end well,
  // one after the other, and the module ends under its own stamp.
  const both = [0, 1].map(() => new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(pkg(), 'bin', 'tessavo.js'), 'build', '--from-source'], { cwd: app,
      env: cleanEnv() });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (status) => resolve({ status, out }));
  }));
  return Promise.all(both).then((results) => {
    for (const r of results) assert.equal(r.status, 0, r.out);
    assert.ok(results.some((r) => /waiting for another build of this app/.test(r.out)), results.map((r) => r.out).join('\n'));
    assert.ok(pairAgrees(), 'after two builds at once the module is not the one its stamp was made for');
    ok(verified(), 'tessavo-addon verify after two builds at once');

    // A switch that fails (Windows refuses to replace a file another process
    // has open; injected here): exit 1, the module and its stamp as they were.
    const before = [fs.readFileSync(moduleFile()), fs.readFileSync(`${moduleFile()}.stamp.json`)];
    const inject = path.join(tmp, 'rename-fails.js');
    fs.writeFileSync(inject, `const fs = require('node:fs'); const rename = fs.renameSync;
      fs.renameSync = (from, to) => { if (String(to).endsWith('current.json')) {
        const e = new Error('EPERM: operation not permitted, rename'); e.code = 'EPERM'; throw e; }
        return rename(from, to); };`);
    const refused = run(process.execPath, [path.join(pkg(), 'bin', 'tessavo.js'), 'build'], app,
      { timeout: 5 * 60 * 1000, env: { NODE_OPTIONS: `--require ${inject}` } });
    assert.equal(refused.status, 1, refused.shown);
    assert.match(refused.stderr, /could not switch .* to the new modules \(EPERM.*the modules that were there and their stamps are kept/,
      refused.shown);
    assert.deepEqual([fs.readFileSync(moduleFile()), fs.readFileSync(`${moduleFile()}.stamp.json`)], before);
    expectOwn(app, 'after a failed replacement');
  });
}
