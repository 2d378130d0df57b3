'use strict';
// An app's own values for every shipped target, made on this one machine
// with no compiler: the packed tarball installed into a fresh app that
// declares a settings file of the longest values the settings take (79-byte
// constants, a 4096-bit key), then `tessavo-addon build --target all` with
// stand-ins for the build tools first on PATH (each call would be noted and
// fail). Every module it wrote goes through `tessavo-addon verify` here (the
// arm64 and Windows files by their values rooms), is byte for byte the build
// from source of that target with the same settings (scripts/prebuild.js),
// and gives the answers of that build on the target's own host: node here,
// arm64 and armv7 node under qemu, x64 and x86 Windows node under wine (one
// small probe a host).
// The prebuilt file itself, whose room holds the defaults, is the control
// verify must tell apart. No value of the settings file is in any module
// file, stamp, log or output. Then the install step: with the settings file
// there it makes the modules from the prebuilt files, compiling nothing;
// without it (a production image) it prints one line naming the command and
// ends well.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('../node/support/addon');
const { otherValues, word } = require('../node/support/builtin-settings');
const { npm, run, pack, buildToolStandIns } = require('../node/support/package');
const { PROBE, answersIn } = require('../node/support/answers');
const { windowsNode, arm64Node, linuxNode, runHost } = require('../../scripts/foreign-hosts');
const { prebuiltTargets } = require('../../lib/settings/sealed-module');
const { appModulePath } = require('../../lib/app/app-modules');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-prebuilt-values-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// Every target the package ships a prebuilt file for; each is run on its host
// where one is known here (HOSTS below).
const TARGETS = prebuiltTargets(root);
const DECLARED = 'config/tessavo.json';
const MODULE = 'tessavo-addon.node';
const { moduleFileName } = require('../../lib/package-files');
const tools = buildToolStandIns(tmp);

// Where an app's module for a target goes.
const appModule = (app, target) => appModulePath(app, null, target);

// The longest values the settings take.
const values = { ...otherValues(), playConstant: word(79), scoreConstant: word(79), chatroomConstant: word(79) };

function app(name, { settings = true } = {}) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  if (settings) fs.writeFileSync(path.join(dir, DECLARED), JSON.stringify(values, null, 2));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
    name: `tessavo-${name}`, version: '1.0.0', private: true, 'tessavo-addon': { builtin: DECLARED },
  }, null, 2));
  return dir;
}

let tarball;
const packOnce = () => tarball || (tarball = pack(tmp));

// The keys of the values (of `keys`) a 16-character piece of which is in `text`.
const SEALED = ['playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant'];
function valuePieces(text, keys = Object.keys(values)) {
  const found = [];
  for (const [key, value] of Object.entries(values)) {
    if (typeof value !== 'string' || !keys.includes(key)) continue;
    const body = key === 'publicKeyPem' ? value.split('\n').slice(1, -1).join('') : value;
    for (let i = 0; i + 16 <= body.length; i += 16) if (text.includes(body.slice(i, i + 16))) found.push(key);
  }
  return [...new Set(found)];
}

function filesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true }).filter((e) => e.isFile())
    .map((e) => path.join(e.parentPath || e.path, e.name));
}

test('tessavo-addon build --target all makes every target\'s module with no compiler; each is the build from '
  + 'source of its target, on its own host', { timeout: 20 * 60 * 1000 }, async () => {
  const dir = app('all');
  const pm = (args, env = {}) => run(npm, args, dir, { timeout: 6 * 60 * 1000, env: { ...tools.env(), ...env } });
  const added = pm(['install', '--no-audit', '--no-fund', '--ignore-scripts', packOnce()]);
  assert.equal(added.status, 0, added.shown);
  tools.reset();
  const built = pm(['exec', '--', 'tessavo-addon', 'build', '--target', 'all']);
  assert.equal(built.status, 0, built.shown);
  assert.equal(tools.calls(), '', `a build tool was called: ${built.shown}`);
  const printed = [added.stdout, added.stderr, built.stdout, built.stderr].join('\n');
  for (const target of TARGETS) {
    assert.ok(built.stdout.includes(`wrote ${appModule(dir, target)}\n`), built.shown);
    const verified = pm(['exec', '--', 'tessavo-addon', 'verify', '--builtin', DECLARED, '--module',
      appModule(dir, target)]);
    assert.equal(verified.status, 0, `${target}: ${verified.shown}`);
    assert.match(verified.stdout, /^module file: .*\n(\w+: matches\n){7}$/, target);
  }

  // The control: the prebuilt file carries the defaults, and verify says so.
  const prebuiltFile = path.join(dir, 'node_modules', 'tessavo-addon', 'prebuilds', 'win32-x64', MODULE);
  const defaults = pm(['exec', '--', 'tessavo-addon', 'verify', '--builtin', DECLARED, '--module', prebuiltFile]);
  assert.equal(defaults.status, 1, defaults.shown);

  // No plain constant in a module file (the seed and the public key are
  // there as the module needs them), and no value at all in a stamp, a log
  // or the output.
  const written = filesUnder(path.join(dir, 'tessavo'));
  const logs = filesUnder(path.join(dir, 'node_modules', 'tessavo-addon')).filter((f) => /\.(log|json)$/.test(f)
    && !f.endsWith('package.json'));
  for (const file of [...written, ...logs]) {
    const keys = /\.(node|wasm)$/.test(file) ? SEALED : undefined;
    assert.deepEqual(valuePieces(fs.readFileSync(file, 'latin1'), keys), [], `a value in ${file}`);
  }
  assert.ok(written.filter((f) => f.endsWith('.stamp.json')).length === TARGETS.length, 'a stamp beside each module');
  assert.deepEqual(valuePieces(printed), [], 'a value in the output');

  // The builds from source with the same settings, for each target.
  const out = path.join(tmp, 'from-source');
  const source = run(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), '--no-install', '--out', out, ...TARGETS],
    root, { timeout: 15 * 60 * 1000, env: { TESSAVO_BUILTIN: path.join(dir, DECLARED) } });
  assert.equal(source.status, 0, source.shown);
  const fromSource = (target) => path.join(out, target, moduleFileName(target));
  for (const target of TARGETS) {
    assert.ok(fs.readFileSync(appModule(dir, target)).equals(fs.readFileSync(fromSource(target))),
      `${target}: the module made without a compiler differs from the build from source`);
  }

  // Every function's answers on each target's host, both files from one probe.
  const hosts = {
    'linux-x64': () => ({ label: 'node here', command: process.execPath, args: [], env: process.env, hostPath: (p) => p }),
    'linux-arm64': () => arm64Node(),
    'win32-x64': () => windowsNode(22),
    'linux-arm': () => linuxNode('arm', 20),
    'win32-ia32': () => windowsNode(22, undefined, 'ia32'),
    // The WebAssembly build, on the node here (it runs the same on every host).
    'wasm32-wasi': () => ({ label: 'node here (WebAssembly)', command: process.execPath, args: [], env: process.env,
      hostPath: (p) => p }),
  };
  assert.deepEqual(TARGETS.filter((t) => !hosts[t]), [], 'a shipped target without a host here');
  for (const target of TARGETS.filter((t) => hosts[t])) {
    const host = hosts[target]();
    const r = await runHost(host, [host.hostPath(PROBE), host.hostPath(appModule(dir, target)),
      host.hostPath(fromSource(target))], { cwd: tmp });
    assert.equal(r.status, 0, `${host.label}: ${r.output}`);
    const [made, sourceBuilt] = answersIn(r.output);
    assert.deepEqual(made, sourceBuilt, `${target} under ${host.label}`);
    assert.equal(made.getPK, values.publicKeyPem, `${target}: the app's own key`);
  }
});

test('the install step makes the modules from the prebuilt files with no compiler; without the settings file it '
  + 'names the command and ends well', { timeout: 10 * 60 * 1000 }, () => {
  const cases = [
    // [app, with the settings file]
    ['install-own', true],
    ['install-image', false],
  ];
  for (const [name, settings] of cases) {
    const dir = app(name, { settings });
    tools.reset();
    const r = run(npm, ['install', '--no-audit', '--no-fund', '--foreground-scripts', '--ignore-scripts=false',
      packOnce()], dir, { timeout: 6 * 60 * 1000, env: tools.env() });
    assert.equal(r.status, 0, r.shown);
    assert.equal(tools.calls(), '', `${name}: a build tool was called: ${r.shown}`);
    const here = appModule(dir, `${process.platform}-${process.arch}`);
    if (settings) {
      assert.ok(fs.existsSync(here), `${name}: no module at ${here}: ${r.shown}`);
      const v = run(process.execPath, [path.join(dir, 'node_modules', 'tessavo-addon', 'bin', 'tessavo.js'), 'verify',
        '--builtin', DECLARED, '--module', here], dir);
      assert.equal(v.status, 0, v.shown);
      assert.deepEqual(valuePieces(r.stdout + r.stderr), [], 'a value in the install\'s output');
    } else {
      assert.ok(!fs.existsSync(here), `${name}: a module at ${here}`);
      const said = `${r.stdout}${r.stderr}`.split('\n').filter((l) => l.startsWith('tessavo-addon:'));
      assert.equal(said.length, 1, r.shown);
      assert.match(said[0], /npx tessavo-addon build/, r.shown);
    }
  }
});

// An upgrade: modules built with one packed version, then the next version
// installed, with a change in the native code of this machine's prebuilt
// file. Its modules are refused with the command; `tessavo-addon build`
// without --target makes every target in the app's folder anew; the install
// step, where it runs, does the same (here for a return to the first version).
test('an upgrade of the package: refused with the command until build, or the install step, makes every target anew',
  { timeout: 10 * 60 * 1000 }, () => {
    const here = `${process.platform}-${process.arch}`;
    const dir = app('upgrade');
    const install = (tgz, scripts) => run(npm, ['install', '--no-audit', '--no-fund', '--foreground-scripts',
      `--ignore-scripts=${!scripts}`, tgz], dir, { timeout: 6 * 60 * 1000, env: tools.env() });
    const tessavo = (args) => run(process.execPath, [path.join(dir, 'node_modules', 'tessavo-addon', 'bin', 'tessavo.js'),
      ...args], dir);
    const versions = () => TARGETS.map((t) => JSON.parse(fs.readFileSync(`${appModule(dir, t)}.stamp.json`, 'utf8')).version);
    const entry = () => run(process.execPath, ['-e', "try { console.log(JSON.stringify({ pk: require('./tessavo').getPK() })); }"
      + ' catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }'], dir);
    const ok = (r, step) => assert.equal(r.status, 0, `${step}: ${r.shown}`);
    ok(install(packOnce(), false), 'installing 1.0.0');
    ok(tessavo(['build', '--target', 'all']), 'tessavo-addon build --target all');
    const first = JSON.parse(fs.readFileSync(path.join(dir, 'node_modules', 'tessavo-addon', 'package.json'), 'utf8')).version;
    assert.deepEqual(versions(), TARGETS.map(() => first));

    // The next version: its version and this machine's prebuilt file (with its shipped digests) changed.
    const unpacked = path.join(tmp, 'next');
    fs.mkdirSync(unpacked);
    assert.equal(require('node:child_process').spawnSync('tar', ['-xzf', packOnce(), '-C', unpacked]).status, 0);
    const pkg = path.join(unpacked, 'package');
    const manifest = JSON.parse(fs.readFileSync(path.join(pkg, 'package.json'), 'utf8'));
    const next = `${first}-next.1`;
    fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ ...manifest, version: next }, null, 2));
    const file = path.join(pkg, 'prebuilds', here, MODULE);
    const bytes = Buffer.concat([fs.readFileSync(file), Buffer.from('the next version\n')]);
    fs.writeFileSync(file, bytes);
    const digestsFile = path.join(pkg, 'prebuilds', 'digests.json');
    const digests = JSON.parse(fs.readFileSync(digestsFile, 'utf8'));
    digests.files[here] = { ...digests.files[here], size: bytes.length,
      sha256: require('node:crypto').createHash('sha256').update(bytes).digest('hex'),
      crc32: require('../../lib/trust/crc32').crc32(bytes) };
    fs.writeFileSync(digestsFile, JSON.stringify(digests, null, 2));
    const nextTarball = path.join(tmp, 'next.tgz');
    assert.equal(require('node:child_process').spawnSync('tar', ['-czf', nextTarball, '-C', unpacked, 'package']).status, 0);

    ok(install(nextTarball, false), `installing ${next} without install steps`);
    const refused = JSON.parse(entry().stdout);
    assert.equal(refused.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(refused));
    assert.ok(refused.message.includes(`made by tessavo-addon ${first}, and this is tessavo-addon ${next}: run `
      + '`npx tessavo-addon build --target all`'), refused.message);
    const rebuilt = tessavo(['build']);
    ok(rebuilt, 'tessavo-addon build, no --target');
    for (const t of TARGETS) assert.ok(rebuilt.stdout.includes(`wrote ${appModule(dir, t)}\n`), `${t}: ${rebuilt.shown}`);
    assert.deepEqual(versions(), TARGETS.map(() => next));
    assert.ok(fs.readFileSync(appModule(dir, here)).subarray(-17).equals(Buffer.from('the next version\n')),
      'this machine\'s module does not hold the next version\'s code');
    assert.deepEqual(JSON.parse(entry().stdout), { pk: values.publicKeyPem });

    // Back to the first version, with its install step: it makes them all anew.
    tools.reset();
    const back = install(packOnce(), true);
    ok(back, `installing ${first} with its install step`);
    assert.equal(tools.calls(), '', `a build tool was called: ${back.shown}`);
    assert.match(back.stdout, /making the app's modules from the prebuilt files/, back.shown);
    assert.deepEqual(versions(), TARGETS.map(() => first));
    assert.deepEqual(JSON.parse(entry().stdout), { pk: values.publicKeyPem });
  });
