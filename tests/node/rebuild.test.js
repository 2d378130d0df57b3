'use strict';
// Own values in one build tree: a build with another settings file, an edit
// of that file, a build without TESSAVO_BUILTIN after one, a relative path and
// the CMake setting each reseal and rebuild the module, confirmed every time
// by `tessavo-addon verify`; a build in which nothing changed rebuilds nothing. The
// build log names the file it sealed and no value. Runs cmake-js in its own
// tree, build/rebuild, as `npm run build` does in build/.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root } = require('./support/addon');
const { otherValues, word } = require('./support/builtin-settings');

const tree = path.join(root, 'build', 'rebuild');
const moduleFile = path.join(tree, 'Release', 'tessavo-addon.node');
const defaults = path.join(root, 'config', 'builtin.json');
const bin = path.join(root, 'bin', 'tessavo.js');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-rebuild-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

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
  // Nothing but the warning of a module with the package's public defaults.
  assert.equal(r.stderr.replace(/^tessavo-addon verify: warning: .*\n/gm, ''), '');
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

// The install step's choice, in an installed copy of the package with a
// prebuilt file that loads: which settings file it builds with, if any. The
// stand-in for cmake-js records the content of the TESSAVO_BUILTIN its build
// was given (the build hands it a copy of the bytes it read) and fails, so
// the module in place is never touched.
test('the install step builds from the app\'s declaration or TESSAVO_BUILTIN, and not for leftovers', async (t) => {
  const target = `${process.platform}-${process.arch}`;
  let n = 0;
  // An app folder with the package installed in it as `layout` puts it.
  function installed(layout, declaration) {
    const app = path.join(tmp, `app-${n++}`);
    const pkg = path.join(app, ...layout, 'tessavo-addon');
    fs.mkdirSync(path.join(app, 'config'), { recursive: true });
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', ...declaration }));
    fs.writeFileSync(path.join(app, 'config', 'mine.json'), JSON.stringify(otherValues()));
    for (const dir of ['tools', 'lib', 'bin']) fs.cpSync(path.join(root, dir), path.join(pkg, dir), { recursive: true });
    fs.copyFileSync(path.join(root, 'package.json'), path.join(pkg, 'package.json'));
    fs.mkdirSync(path.join(pkg, 'config'));
    fs.copyFileSync(defaults, path.join(pkg, 'config', 'builtin.json'));
    fs.mkdirSync(path.join(pkg, 'prebuilds', target), { recursive: true });
    fs.writeFileSync(path.join(pkg, 'prebuilds', target, 'tessavo-addon.node'), '');
    const pk = JSON.parse(fs.readFileSync(defaults, 'utf8')).publicKeyPem;
    fs.writeFileSync(path.join(pkg, 'index.js'), `module.exports = { md5: () => 'd41d8cd98f00b204e9800998ecf8427e', `
      + `getPK: () => ${JSON.stringify(pk)} };\n`);
    const tool = path.join(pkg, 'node_modules', 'cmake-js', 'bin');
    fs.mkdirSync(tool, { recursive: true });
    fs.writeFileSync(path.join(tool, 'cmake-js'), "const fs = require('fs'); fs.writeFileSync(require('path').join(__dirname, "
      + "'ran'), process.env.TESSAVO_BUILTIN ? fs.readFileSync(process.env.TESSAVO_BUILTIN) : ''); process.exit(1);\n");
    fs.mkdirSync(path.join(pkg, 'node_modules', 'node-addon-api'));
    fs.writeFileSync(path.join(pkg, 'node_modules', 'node-addon-api', 'package.json'), '{"name":"node-addon-api"}');
    return { app, pkg, ran: path.join(tool, 'ran') };
  }
  const npmLayout = ['node_modules'];
  const pnpmLayout = ['node_modules', '.pnpm', 'tessavo-addon@1.0.0', 'node_modules'];
  const declared = { 'tessavo-addon': { builtin: 'config/mine.json' } };
  const declaresOther = { 'tessavo-addon': { builtin: 'other.json' } };
  const cases = [
    // [name, layout, app's package.json, environment (INIT_CWD: a folder of the app), leftover, settings file built]
    ['nothing declared: the prebuilt file', npmLayout, {}, {}, null, null],
    ['nothing declared, a build tree left behind: still the prebuilt file', npmLayout, {}, {}, 'build/CMakeCache.txt',
      null],
    ['declared', npmLayout, declared, {}, null, 'config/mine.json'],
    ['declared, under pnpm\'s layout', pnpmLayout, declared, {}, null, 'config/mine.json'],
    ['TESSAVO_BUILTIN, relative to the folder the command started in', npmLayout, declaresOther,
      { TESSAVO_BUILTIN: 'mine.json', INIT_CWD: 'config' }, null, 'config/mine.json'],
    ['TESSAVO_BUILTIN, relative, where no INIT_CWD is set: from the app', npmLayout, declaresOther,
      { TESSAVO_BUILTIN: 'config/mine.json' }, null, 'config/mine.json'],
    ['TESSAVO_BUILTIN over the declaration', npmLayout, declaresOther,
      { TESSAVO_BUILTIN: 'config/mine.json', INIT_CWD: '.' }, null, 'config/mine.json'],
    ['--build-from-source: the package\'s defaults', npmLayout, {}, { npm_config_build_from_source: 'true' }, null,
      'DEFAULTS'],
  ];
  for (const [name, layout, manifest, env, leftover, expected] of cases) {
    await t.test(name, () => {
      const { app, pkg, ran } = installed(layout, manifest);
      if (leftover) {
        fs.mkdirSync(path.dirname(path.join(pkg, leftover)), { recursive: true });
        fs.writeFileSync(path.join(pkg, leftover), '');
      }
      const full = { ...process.env, ...env };
      for (const k of ['TESSAVO_BUILTIN', 'TESSAVO_BUILD_FROM_SOURCE', 'npm_config_build_from_source', 'TESSAVO_ADDON_PATH',
        'INIT_CWD', 'npm_config_user_agent']) {
        if (!(k in env)) delete full[k];
      }
      if (env.INIT_CWD) full.INIT_CWD = path.join(app, env.INIT_CWD);
      const r = spawnSync(process.execPath, [path.join(pkg, 'tools', 'install.js')], { cwd: pkg, env: full, encoding: 'utf8' });
      const out = `${r.stdout}${r.stderr}`;
      const built = fs.existsSync(ran) ? fs.readFileSync(ran, 'utf8') : null;
      if (expected === null) {
        assert.equal(r.status, 0, out);
        assert.match(r.stdout, /using the prebuilt/, out);
        assert.equal(built, null, out);
        return;
      }
      assert.equal(r.status, 1, `the stand-in build fails: ${out}`);
      assert.match(r.stdout, /building the module from source \(/, out);
      const want = expected === 'DEFAULTS' ? path.join(pkg, 'config', 'builtin.json') : path.join(app, expected);
      assert.equal(built, fs.readFileSync(want, 'utf8'), out);
      // Reported once, and the module that was there is not touched.
      assert.equal(out.split('the build failed').length, 2, out);
    });
  }
});
