'use strict';
// Own values in one build tree: a build with another settings file, an edit
// of that file, a build without TESSAVO_BUILTIN after one, a relative path and
// the CMake setting each reseal and rebuild the module, confirmed every time
// by `tessavo verify`; a build in which nothing changed rebuilds nothing. The
// build log names the file it sealed and no value. Runs cmake-js in its own
// tree, build/rebuild, as `npm run build` does in build/.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root } = require('./support/addon');

const tree = path.join(root, 'build', 'rebuild');
const moduleFile = path.join(tree, 'Release', 'tessavo-addon.node');
const defaults = path.join(root, 'config', 'builtin.json');
const bin = path.join(root, 'bin', 'tessavo.js');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-rebuild-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function pemOf(der) {
  return ['-----BEGIN PUBLIC KEY-----', ...der.toString('base64').match(/.{1,64}/g), '-----END PUBLIC KEY-----']
    .join('\n');
}

const word = (n) => crypto.randomBytes(n).toString('base64').replace(/[+/=]/g, 'x').slice(0, n);

// A settings file of fresh values, every one different from the defaults.
function otherValues() {
  // A 4096-bit key, the largest the settings take; the defaults hold a 1024-bit one.
  const spki = crypto.generateKeyPairSync('rsa', { modulusLength: 4096 }).publicKey.export({ type: 'spki', format: 'der' });
  const hex = crypto.randomBytes(16).toString('hex').toUpperCase();
  return {
    cipherSeed: `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 28)}`,
    playConstant: word(70),
    scoreConstant: word(66),
    chatroomConstant: word(79),
    xdConstant: word(32),
    publicKeyPem: pemOf(spki),
    signKeyOffsets: [2, 7],
  };
}

// Builds the tree, after setting CMake values in it (`cmake -D`, which keeps
// the tree, unlike cmake-js configure); returns the build's output.
function build({ builtin, defines } = {}) {
  const env = { ...process.env };
  delete env.TESSAVO_BUILTIN;
  if (builtin !== undefined) env.TESSAVO_BUILTIN = builtin;
  const compile = [process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile', '--out', tree]];
  const steps = [compile];
  if (defines) {
    steps.unshift(['cmake', ['-S', root, '-B', tree, ...defines]]);
    // cmake-js configures a new tree with what the module build needs.
    if (!fs.existsSync(path.join(tree, 'CMakeCache.txt'))) steps.unshift(compile);
  }
  let out = '';
  for (const [cmd, args] of steps) {
    const r = spawnSync(cmd, args, { cwd: root, env, encoding: 'utf8', timeout: 280000 });
    out += `${r.stdout}${r.stderr}`;
    assert.equal(r.status, 0, `${path.basename(cmd)} ${args.join(' ')} failed:\n${out}`);
  }
  return out;
}

function verify(settingsFile) {
  const r = spawnSync(process.execPath, [bin, 'verify', '--builtin', settingsFile, '--module', moduleFile],
    { cwd: root, encoding: 'utf8' });
  assert.equal(r.stderr, '');
  return r.status;
}

const stamp = () => fs.statSync(moduleFile).mtimeMs;

test('each change of the settings file reseals and rebuilds the module in the same tree', { timeout: 900000 }, () => {
  const valuesOf = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
  const other = path.join(tmp, 'other.json');
  const otherBefore = path.join(tmp, 'other-before-edit.json');
  fs.writeFileSync(other, JSON.stringify(otherValues(), null, 2));
  fs.copyFileSync(other, otherBefore);
  const edit = () => {
    const v = valuesOf(other);
    fs.writeFileSync(other, JSON.stringify({ ...v, xdConstant: word(32), signKeyOffsets: [0, 3] }));
  };
  const relative = path.relative(root, other);
  assert.ok(!path.isAbsolute(relative));

  const steps = [
    // [what happens, build options, change before the build, settings file sealed, rebuilt?, files that must not match]
    ['defaults (a tree left by an earlier run is reset)', { defines: ['-DTESSAVO_BUILTIN='] }, null, defaults, null,
      [other]],
    ['defaults again, nothing changed', {}, null, defaults, false, []],
    ['another file', { builtin: other }, null, other, true, [defaults]],
    ['the same file, nothing changed', { builtin: other }, null, other, false, []],
    ['an edit of the file', { builtin: other }, edit, other, true, [otherBefore, defaults]],
    ['the same file by a relative path', { builtin: relative }, null, other, false, []],
    ['no TESSAVO_BUILTIN after one', {}, null, defaults, true, [other]],
    ['the CMake setting', { defines: [`-DTESSAVO_BUILTIN=${other}`] }, null, other, true, [defaults]],
    ['the CMake setting cleared', { defines: ['-DTESSAVO_BUILTIN='] }, null, defaults, true, [other]],
    ['the CMake setting, relative to the source tree', { defines: [`-DTESSAVO_BUILTIN=${relative}`] }, null, other,
      true, [defaults]],
    ['TESSAVO_BUILTIN over the CMake setting', { builtin: defaults }, null, defaults, true, [other]],
    ['all back to the defaults', { defines: ['-DTESSAVO_BUILTIN='] }, null, defaults, false, [other]],
  ];
  // A new tree is made by cmake-js first, so that the `cmake -D` of the
  // first step sets a value in a module tree rather than making a bare one.
  if (!fs.existsSync(path.join(tree, 'CMakeCache.txt'))) build();
  for (const [what, options, change, sealed, rebuilt, others] of steps) {
    if (change) change();
    const before = fs.existsSync(moduleFile) ? stamp() : null;
    const log = build(options);
    assert.ok(log.includes(`tessavo_seal: sealed the built-in values from ${sealed} (`), `${what}: the log names ${sealed}:\n${log}`);
    const values = valuesOf(sealed);
    for (const v of Object.values(values)) {
      const text = String(v);
      for (let i = 0; i + 12 <= text.length; i += 12) {
        assert.ok(!log.includes(text.slice(i, i + 12)), `${what}: the log holds a piece of a value`);
      }
    }
    if (rebuilt !== null) assert.equal(stamp() !== before, rebuilt, `${what}: the module was ${rebuilt ? 'not ' : ''}rebuilt`);
    assert.equal(verify(sealed), 0, `${what}: the module does not carry the values of ${sealed}`);
    for (const f of others) assert.equal(verify(f), 1, `${what}: the module still matches ${f}`);
  }
});

test('npm install with TESSAVO_BUILTIN, or after a build here, builds from source even where a prebuilt file ships', () => {
  // A package without its tests, with a prebuilt file that loads, and a
  // stand-in for cmake-js that records the settings file it was given.
  const pkg = path.join(tmp, 'package');
  const target = `${process.platform}-${process.arch}`;
  fs.mkdirSync(path.join(pkg, 'tools'), { recursive: true });
  fs.copyFileSync(path.join(root, 'tools', 'install.js'), path.join(pkg, 'tools', 'install.js'));
  fs.mkdirSync(path.join(pkg, 'prebuilds', target), { recursive: true });
  fs.writeFileSync(path.join(pkg, 'prebuilds', target, 'tessavo-addon.node'), '');
  fs.writeFileSync(path.join(pkg, 'index.js'), "module.exports = { md5: () => 'd41d8cd98f00b204e9800998ecf8427e' };\n");
  fs.mkdirSync(path.join(pkg, 'node_modules', 'cmake-js', 'bin'), { recursive: true });
  fs.writeFileSync(path.join(pkg, 'node_modules', 'cmake-js', 'bin', 'cmake-js'),
    "require('fs').writeFileSync(require('path').join(__dirname, 'ran'), process.env.TESSAVO_BUILTIN || '');\n");
  const ran = path.join(pkg, 'node_modules', 'cmake-js', 'bin', 'ran');
  const install = (env) => {
    const full = { ...process.env, ...env };
    for (const k of ['TESSAVO_BUILTIN', 'TESSAVO_BUILD_FROM_SOURCE', 'npm_config_build_from_source', 'TESSAVO_ADDON_PATH']) {
      if (!(k in env)) delete full[k];
    }
    fs.rmSync(ran, { force: true });
    const r = spawnSync(process.execPath, [path.join(pkg, 'tools', 'install.js')], { cwd: pkg, env: full, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return { out: r.stdout, built: fs.existsSync(ran) ? fs.readFileSync(ran, 'utf8') : null };
  };
  const plain = install({});
  assert.match(plain.out, /using the prebuilt/);
  assert.equal(plain.built, null);
  const own = install({ TESSAVO_BUILTIN: '/path/to/mine.json' });
  assert.match(own.out, /building the module from source \(TESSAVO_BUILTIN names the built-in values to seal\)/);
  assert.equal(own.built, '/path/to/mine.json');
  // The tree that build left is what the package loads from now on: the next
  // install without TESSAVO_BUILTIN must reseal it with the defaults.
  fs.mkdirSync(path.join(pkg, 'build'));
  fs.writeFileSync(path.join(pkg, 'build', 'CMakeCache.txt'), '');
  const after = install({});
  assert.match(after.out, /building the module from source \(the build tree here is brought up to date\)/);
  assert.equal(after.built, '');
});
