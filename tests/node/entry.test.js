'use strict';
// The package entry as a user reaches it: `require('tessavo-addon')` and
// `import ... from 'tessavo-addon'` (the package name resolves to the package
// itself through "exports"), what a failed load reports, and the type
// declarations. Each case runs in a child process of its own, so that every
// load starts from an empty module cache.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, addonPath } = require('./support/addon');

const NAMES = ['getPK', 'md5', 'getPlaySignature', 'getScoreSignature', 'getXD', 'testRC6Decrypt',
  'testRC6Encrypt', 'getSignKey', 'getChatroomSignKey', 'test'];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-entry-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// Runs `code` in a child node (as an ES module when `esm`), in the repository
// unless `cwd` says otherwise, and returns the JSON it prints.
function runChild(code, { esm = false, env = {}, cwd = root } = {}) {
  const childEnv = { ...process.env, ...env };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete childEnv[k];
  const args = esm ? ['--input-type=module', '-e', code] : ['-e', code];
  const r = spawnSync(process.execPath, args, { cwd, env: childEnv, encoding: 'utf8' });
  const shown = `status ${r.status}, signal ${r.signal}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;
  assert.equal(r.status, 0, `child process failed: ${shown}`);
  try {
    return JSON.parse(r.stdout);
  } catch {
    assert.fail(`child process printed no JSON: ${shown}`);
  }
}

const nativeEnv = { TESSAVO_ADDON_PATH: addonPath };

test('require(\'tessavo-addon\') gives a frozen object of the ten native functions, in order', () => {
  const got = runChild(`
    const addon = require('tessavo-addon');
    const native = require(${JSON.stringify(addonPath)});
    console.log(JSON.stringify({
      resolved: require.resolve('tessavo-addon'),
      keys: Object.keys(addon),
      frozen: Object.isFrozen(addon),
      plain: Object.getPrototypeOf(addon) === Object.prototype,
      notNative: Object.keys(addon).filter((k) => addon[k] !== native[k]),
      md5: addon.md5('hello'),
      roundTrip: addon.testRC6Decrypt(addon.testRC6Encrypt('a\\0b', '0123456789ABCDEF0123456789ABCDEF'),
        '0123456789ABCDEF0123456789ABCDEF'),
    }));`, { env: nativeEnv });
  assert.equal(got.resolved, path.join(root, 'index.js'), 'the package name should resolve to index.js');
  assert.deepEqual(got.keys, NAMES, 'the exports should be the ten functions in the module\'s order');
  assert.equal(got.frozen, true, 'the exports object should be frozen');
  assert.equal(got.plain, true, 'the exports object should be a plain object');
  assert.deepEqual(got.notNative, [], 'these exports are not the native functions themselves (wrapped?)');
  assert.equal(got.md5, '5d41402abc4b2a76b9719d911017c592');
  assert.equal(got.roundTrip, 'a\0b');
});

test('import from \'tessavo-addon\' gives the ten as named exports and the same object as default', () => {
  const got = runChild(`
    import * as ns from 'tessavo-addon';
    import addon, { md5 } from 'tessavo-addon';
    import { createRequire } from 'node:module';
    const cjs = createRequire(import.meta.url)('tessavo-addon');
    console.log(JSON.stringify({
      resolved: import.meta.resolve('tessavo-addon'),
      names: Object.keys(ns).filter((k) => k !== 'default'),
      hasDefault: 'default' in ns,
      defaultIsCjs: addon === cjs,
      differ: Object.keys(cjs).filter((k) => ns[k] !== cjs[k]),
      md5: md5('hello'),
    }));`, { esm: true, env: nativeEnv });
  assert.equal(got.resolved, new URL('index.mjs', `file://${root}/`).href, 'import should resolve to index.mjs');
  assert.deepEqual([...got.names].sort(), [...NAMES].sort(), 'named exports should be exactly the ten');
  assert.equal(got.hasDefault, true, 'there should be a default export');
  assert.equal(got.defaultIsCjs, true, 'the default export should be the object require() gives');
  assert.deepEqual(got.differ, [], 'these named exports differ from the CommonJS ones');
  assert.equal(got.md5, '5d41402abc4b2a76b9719d911017c592');
});

// What a failed load reports, in the child: the error's message and its cause.
const reportLoad = `
  const report = (err) => console.log(JSON.stringify({
    name: err.constructor.name, message: err.message,
    cause: err.cause ? { message: err.cause.message, code: err.cause.code } : null,
  }));`;

test('a module file that cannot be loaded gives an error naming the file, the reason and the remedy', async (t) => {
  const notModule = path.join(tmp, 'not-a-module.node');
  fs.writeFileSync(notModule, 'this is text, not a shared library\n');
  const wrongJs = path.join(tmp, 'wrong.js');
  fs.writeFileSync(wrongJs, 'module.exports = { md5() {} };\n');

  const cases = [
    { name: 'missing file', setting: path.join(tmp, 'missing.node'), file: path.join(tmp, 'missing.node'),
      code: 'MODULE_NOT_FOUND', reason: /Cannot find module/ },
    { name: 'missing file, relative path taken from the current folder', setting: 'missing-too.node',
      file: path.join(tmp, 'missing-too.node'), code: 'MODULE_NOT_FOUND', reason: /Cannot find module/, cwd: tmp },
    { name: 'a file that is not a shared library', setting: notModule, file: notModule,
      code: 'ERR_DLOPEN_FAILED', reason: null },
    { name: 'a loadable file without the functions', setting: wrongJs, file: wrongJs,
      code: null, reason: /does not export getPK, getPlaySignature,/ },
    { name: 'missing file, through import', setting: path.join(tmp, 'missing.node'),
      file: path.join(tmp, 'missing.node'), code: 'MODULE_NOT_FOUND', reason: /Cannot find module/, esm: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const env = { TESSAVO_ADDON_PATH: c.setting };
      const got = c.esm
        ? runChild(`${reportLoad}\nimport('tessavo-addon').then(() => console.log('null'), report);`,
          { esm: true, env })
        : runChild(`${reportLoad}\ntry { require(${JSON.stringify(c.cwd ? root : 'tessavo-addon')}); console.log('null'); }
            catch (e) { report(e); }`, { env, cwd: c.cwd || root });
      assert.notEqual(got, null, `loading ${c.setting} should have thrown`);
      const m = got.message;
      assert.equal(got.name, 'Error', `a plain Error is expected: ${m}`);
      assert.ok(m.includes(c.file), `the message should name the file ${c.file}: ${m}`);
      assert.ok(m.includes('TESSAVO_ADDON_PATH'), `the message should say where the path came from: ${m}`);
      assert.match(m, /npm install/, `the message should say how to build: ${m}`);
      assert.match(m, /npx cmake-js compile/, `the message should say how to build: ${m}`);
      assert.ok(!m.includes('\n'), `the message should be one line: ${JSON.stringify(m)}`);
      if (c.reason) assert.match(m, c.reason, `the message should give the reason: ${m}`);
      if (c.code) {
        assert.ok(got.cause, `the loader's error should be the cause: ${m}`);
        assert.equal(got.cause.code, c.code, `unexpected cause: ${JSON.stringify(got.cause)}`);
        const reason = got.cause.message.split('\n')[0];
        assert.ok(m.includes(reason), `the message should hold the loader's reason "${reason}": ${m}`);
      }
    });
  }
});

test('without TESSAVO_ADDON_PATH the entry looks for build/Release/tessavo-addon.node beside itself', () => {
  const pkg = path.join(tmp, 'unbuilt');
  fs.mkdirSync(pkg, { recursive: true });
  fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
  const got = runChild(`${reportLoad}\ntry { require('./index.js'); console.log('null'); } catch (e) { report(e); }`,
    { env: { TESSAVO_ADDON_PATH: undefined }, cwd: pkg });
  assert.notEqual(got, null, 'a package without a build should not load');
  const expected = path.join(pkg, 'build', 'Release', 'tessavo-addon.node');
  assert.ok(got.message.includes(expected), `the message should name ${expected}: ${got.message}`);
  assert.ok(!got.message.includes('TESSAVO_ADDON_PATH'), `the variable is not set here: ${got.message}`);
  assert.match(got.message, /npm install.*npx cmake-js compile/, `the message should say how to build: ${got.message}`);
  assert.equal(got.cause && got.cause.code, 'MODULE_NOT_FOUND', `unexpected cause: ${JSON.stringify(got.cause)}`);
});

test('the type declarations check (tsc -p tests/types, wrong calls marked @ts-expect-error)', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  assert.ok(fs.existsSync(tsc), `TypeScript is not installed (${tsc}); run npm install`);
  const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join('tests', 'types')],
    { cwd: root, encoding: 'utf8' });
  assert.equal(r.status, 0, `tsc failed (status ${r.status}):\n${r.stdout}${r.stderr}`);
});
