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
const { root, addonPath, runNode } = require('./support/addon');
const { damagedCopy } = require('./support/module-files');
const { makeStamp, stampPath } = require('../../lib/app/app-modules');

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
  const r = runNode(args, { cwd, env: childEnv, encoding: 'utf8' });
  const shown = `status ${r.status}, signal ${r.signal}${r.error ? `, not started: ${r.error.message}` : ''}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;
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

// What a failed load reports, in the child: the error's message, its code,
// whether it has a cause, and the loader's error for each file tried.
const reportLoad = `
  const report = (err) => console.log(JSON.stringify({
    name: err.constructor.name, message: err.message, code: err.code, hasCause: 'cause' in err,
    errors: (err.failures || []).map((f) => (f.error ? { message: f.error.message, code: f.error.code } : null)),
  }));`;

// A copy of the module that passes the look before loading and that the
// system loader itself refuses.
const abiMismatch = (file) => damagedCopy(addonPath, file, 'refused');

// The line of a failed load's message that names `file`.
const lineOf = (message, file) => message.split('\n').find((l) => l.includes(file)) || '';

test('a file named by TESSAVO_ADDON_PATH that cannot be loaded: the error names it, the reason and the remedy',
  async (t) => {
    const notModule = path.join(tmp, 'not-a-module.node');
    fs.writeFileSync(notModule, 'this is text, not a shared library\n');
    const wrongJs = path.join(tmp, 'wrong.js');
    fs.writeFileSync(wrongJs, 'module.exports = { md5() {} };\n');
    const rejected = abiMismatch(path.join(tmp, 'abi.node'));
    const short = damagedCopy(addonPath, path.join(tmp, 'short.node'), 'short');
    const foreign = damagedCopy(addonPath, path.join(tmp, 'foreign.node'), 'foreign');

    const cases = [
      { name: 'missing file', setting: path.join(tmp, 'missing.node'), file: path.join(tmp, 'missing.node'),
        code: null, reason: /: no such file$/ },
      { name: 'missing file, relative path taken from the current folder', setting: 'missing-too.node',
        file: path.join(tmp, 'missing-too.node'), code: null, reason: /: no such file$/, cwd: tmp },
      { name: 'a file that is not a shared library', setting: notModule, file: notModule,
        code: null, reason: /: not a module file: neither an ELF, a PE, a Mach-O file nor a WebAssembly module$/ },
      { name: 'a shared library the system loader refuses', setting: rejected, file: rejected,
        code: 'ERR_DLOPEN_FAILED', reason: null },
      { name: 'a module file cut short', setting: short, file: short,
        code: null, reason: /: the file is cut short: its .* ends at byte \d+, but the file has only 4096 bytes$/ },
      { name: 'a module file for another processor', setting: foreign, file: foreign,
        code: null, reason: new RegExp(`: a file for another processor \\((arm64|x64)\\), not for ${process.arch}$`) },
      { name: 'a script', setting: wrongJs, file: wrongJs,
        code: null, reason: /: not a module file: neither an ELF, a PE, a Mach-O file nor a WebAssembly module$/ },
      { name: 'missing file, through import', setting: path.join(tmp, 'missing.node'),
        file: path.join(tmp, 'missing.node'), code: null, reason: /: no such file$/, esm: true },
    ];
    for (const c of cases) {
      await t.test(c.name, () => {
        const env = { TESSAVO_ADDON_PATH: c.setting };
        const got = c.esm
          ? runChild(`${reportLoad}\nimport('tessavo-addon').then(() => console.log('null'), report);`,
            { esm: true, env })
          : runChild(`${reportLoad}\ntry { require(${JSON.stringify(c.cwd ? root : 'tessavo-addon')});
              console.log('null'); } catch (e) { report(e); }`, { env, cwd: c.cwd || root });
        assert.notEqual(got, null, `loading ${c.setting} should have thrown`);
        const m = got.message;
        assert.equal(got.name, 'Error', `a plain Error is expected: ${m}`);
        const lines = m.split('\n');
        assert.match(lines[0], /^tessavo-addon: could not load the native module tessavo-addon\.node\. Tried:$/, m);
        // The named file is the only one tried: no fall-back to this checkout's build.
        assert.equal(lines.length, 3, `one file tried, then the remedy: ${m}`);
        const line = lineOf(m, c.file);
        assert.ok(line.startsWith(`  ${c.file} (named by TESSAVO_ADDON_PATH): `), `the file and where it came from: ${m}`);
        assert.match(lines[2], /`npx tessavo-addon build`.*TESSAVO_ADDON_PATH/, `the remedy: ${m}`);
        assert.equal(got.code, 'ERR_TESSAVO_ADDON_LOAD', m);
        assert.equal(got.hasCause, false, `no cause to print pages of: ${m}`);
        if (c.reason) assert.match(line, c.reason, `the message should give the reason: ${m}`);
        assert.equal(got.errors.length, 1, m);
        if (c.code) {
          const [error] = got.errors;
          assert.ok(error, `the loader's error should be reachable in err.failures: ${m}`);
          assert.equal(error.code, c.code, `unexpected error: ${JSON.stringify(error)}`);
          const reason = error.message.split(/\r?\n/)[0].replace(`${c.file}: `, '');
          assert.ok(line.includes(`: ${reason}`), `the message should hold the loader's reason "${reason}": ${m}`);
        } else {
          assert.equal(got.errors[0], null, `refused before loading, so no loader error: ${m}`);
        }
      });
    }
  });

// Package folders holding a copy of the entry and module files at chosen
// places, each loaded in a child without TESSAVO_ADDON_PATH: which file is
// loaded, or what the error says.
test('without TESSAVO_ADDON_PATH: build/Release/tessavo-addon.node, then the prebuilt file for this platform',
  async (t) => {
    const target = `${process.platform}-${process.arch}`;
    const built = path.join('build', 'Release', 'tessavo-addon.node');
    const prebuilt = path.join('prebuilds', target, 'tessavo-addon.node');
    const broken = 'this is text, not a shared library\n';
    const other = process.arch === 'arm64' ? 'x64' : 'arm64';
    // [name, { file in the package: 'module' (the module under test) or text }, file expected to load or null]
    const cases = [
      ['only a build from source', { [built]: 'module' }, built],
      ['only the prebuilt file', { [prebuilt]: 'module' }, prebuilt],
      ['both: the build from source comes first', { [built]: 'module', [prebuilt]: 'module' }, built],
      ['a build that does not load: the prebuilt file', { [built]: broken, [prebuilt]: 'module' }, prebuilt],
      // Another module file in build/Release (the benchmark module sits there) is never taken.
      ['another module file in build/Release only', { [path.join('build', 'Release', 'a-bench.node')]: 'module' },
        null],
      ['a prebuilt file for another processor only',
        { [path.join('prebuilds', `${process.platform}-${other}`, 'tessavo-addon.node')]: 'module' }, null],
      ['neither', {}, null],
      ['neither loads', { [built]: broken, [prebuilt]: broken }, null],
      ['neither loads, the system loader refusing the build', { [built]: 'abi', [prebuilt]: broken }, null],
      ['a build cut short: the prebuilt file', { [built]: 'short', [prebuilt]: 'module' }, prebuilt],
    ];
    let n = 0;
    for (const [name, files, expected] of cases) {
      await t.test(name, () => {
        const pkg = path.join(tmp, `package-${n++}`);
        fs.mkdirSync(pkg, { recursive: true });
        fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
        fs.copyFileSync(path.join(root, 'package.json'), path.join(pkg, 'package.json'));
        fs.cpSync(path.join(root, 'lib'), path.join(pkg, 'lib'), { recursive: true });
        fs.mkdirSync(path.join(pkg, 'config'));
        fs.copyFileSync(path.join(root, 'config', 'builtin.json'), path.join(pkg, 'config', 'builtin.json'));
        for (const [rel, content] of Object.entries(files)) {
          fs.mkdirSync(path.dirname(path.join(pkg, rel)), { recursive: true });
          if (content === 'module') fs.copyFileSync(addonPath, path.join(pkg, rel));
          else if (content === 'abi') abiMismatch(path.join(pkg, rel));
          else if (content === 'short') damagedCopy(addonPath, path.join(pkg, rel), 'short');
          else fs.writeFileSync(path.join(pkg, rel), content);
          // A build from source of the package's defaults carries their stamp
          // (bin/build.js), which binds its bytes; only a file that is a
          // module, or seems one to the system loader, gets one here.
          if (rel === built && (content === 'module' || content === 'abi')) {
            fs.writeFileSync(stampPath(path.join(pkg, rel)), JSON.stringify(makeStamp({
              bytes: fs.readFileSync(path.join(pkg, rel)), defaults: true })));
          }
        }
        const got = runChild(`${reportLoad}
          try {
            const addon = require('./index.js');
            console.log(JSON.stringify({ md5: addon.md5('hello'),
              loaded: Object.keys(require.cache).filter((f) => f.endsWith('.node')) }));
          } catch (e) { report(e); }`, { env: { TESSAVO_ADDON_PATH: undefined }, cwd: pkg });
        if (expected) {
          assert.deepEqual(got, { md5: '5d41402abc4b2a76b9719d911017c592', loaded: [path.join(pkg, expected)] });
          return;
        }
        assert.ok(got.message, `nothing should load here: ${JSON.stringify(got)}`);
        const m = got.message;
        assert.ok(!m.includes('TESSAVO_ADDON_PATH'), `the variable is not set here: ${m}`);
        const reasons = [built, prebuilt].map((rel) => {
          const line = lineOf(m, path.join(pkg, rel));
          assert.ok(line, `the message should name ${rel}: ${m}`);
          return line;
        });
        assert.match(reasons[0], /\(built from source\): /, m);
        assert.ok(reasons[1].includes(`(prebuilt for ${target}): `), m);
        for (const [k, rel] of [built, prebuilt].entries()) {
          const reason = reasons[k].slice(reasons[k].lastIndexOf('): ') + 3);
          if (files[rel]) assert.notEqual(reason, 'no such file', `${rel} is there but does not load: ${m}`);
          else assert.equal(reason, 'no such file', m);
        }
        assert.match(m.split('\n').at(-1), /`npx tessavo-addon build`/, `the remedy: ${m}`);
        assert.equal(got.code, 'ERR_TESSAVO_ADDON_LOAD', m);
        // Each file that is there and was loaded keeps the loader's error.
        for (const [k, rel] of [built, prebuilt].entries()) {
          if (files[rel] === 'abi') assert.equal(got.errors[k] && got.errors[k].code, 'ERR_DLOPEN_FAILED', m);
          else assert.equal(got.errors[k], null, m);
        }
      });
    }
  });

// The control of the look before loading: the same package folder with that
// look taken out of the loader, and a build cut short in place. The system
// loader then maps the missing pages and the process ends (a bus error on
// Linux): what the cases above show does not happen.
test('control: a loader without the look before loading does not survive a build cut short',
  { skip: process.platform !== 'linux' && 'the bus error this guards against is the Linux loader\'s' }, () => {
  const pkg = path.join(tmp, 'package-control');
  fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
  fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
  fs.cpSync(path.join(root, 'lib'), path.join(pkg, 'lib'), { recursive: true });
  fs.writeFileSync(path.join(pkg, 'lib', 'trust', 'module-file.js'), 'module.exports = { moduleFileFault: () => null };\n');
  damagedCopy(addonPath, path.join(pkg, 'build', 'Release', 'tessavo-addon.node'), 'short');
  const code = `try { require('./index.js'); console.log('loaded'); } catch (e) { console.log('refused'); }`;
  // Named, as a file with no known digest, which only the look guards.
  const env = { ...process.env, TESSAVO_ADDON_PATH: path.join(pkg, 'build', 'Release', 'tessavo-addon.node') };
  const r = runNode(['-e', code], { cwd: pkg, env, encoding: 'utf8' });
  assert.ok(r.status !== 0 || !/^(loaded|refused)$/m.test(r.stdout),
    `without the look the cut-short file should end the process, got status ${r.status}: ${r.stdout}${r.stderr}`);
});

test('the type declarations check (tsc -p tests/types, wrong calls marked @ts-expect-error)', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  assert.ok(fs.existsSync(tsc), `TypeScript is not installed (${tsc}); run npm install`);
  const r = runNode([tsc, '--noEmit', '-p', path.join('tests', 'types')],
    { cwd: root, encoding: 'utf8' });
  assert.equal(r.status, 0, `tsc failed (status ${r.status}):\n${r.stdout}${r.stderr}`);
});

// The app's own entry, as `tessavo-addon build` writes it, typed: an app that
// imports it as #tessavo from a CommonJS and an ES module file, with the
// package at node_modules/tessavo-addon (its types).
test('the app\'s own entry is typed: #tessavo from CommonJS and ES module files (tsc)', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const { ENTRY_FILES } = require('../../lib/app/app-entry');
  const app = path.join(tmp, 'typed-app');
  const pkg = path.join(app, 'node_modules', 'tessavo-addon');
  fs.mkdirSync(path.join(app, 'tessavo'), { recursive: true });
  fs.mkdirSync(pkg, { recursive: true });
  for (const f of ['package.json', 'index.d.ts']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
  for (const [name, text] of Object.entries(ENTRY_FILES)) fs.writeFileSync(path.join(app, 'tessavo', name), text);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'typed-app', private: true,
    imports: { '#tessavo': './tessavo/index.js' }, 'tessavo-addon': { builtin: 'config/tessavo.json' } }));
  fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify({ compilerOptions: { module: 'node16',
    moduleResolution: 'node16', strict: true, noEmit: true, types: [] }, files: ['a.cts', 'b.mts'] }));
  fs.writeFileSync(path.join(app, 'a.cts'), "import addon = require('#tessavo');\n"
    + "const digest: string = addon.md5('x');\nconst key: number[] = addon.getSignKey('AAECAwQFBgcICQ==');\n"
    + "// @ts-expect-error md5 takes a string\naddon.md5(1);\nexport { digest, key };\n");
  fs.writeFileSync(path.join(app, 'b.mts'), "import addon, { getPlaySignature } from '#tessavo';\n"
    + "const sig: string = getPlaySignature({ a: 1 });\nconst pk: string = addon.getPK();\n"
    + "// @ts-expect-error no such function\naddon.md4('x');\nexport { sig, pk };\n");
  const r = runNode([tsc, '-p', app], { cwd: app, encoding: 'utf8' });
  assert.equal(r.status, 0, `tsc failed (status ${r.status}):\n${r.stdout}${r.stderr}`);
});

// A script that says so when it runs, under the names a module file might
// have: the package entry (TESSAVO_ADDON_PATH) and `tessavo-addon verify
// --module` refuse each one before anything is handed to a loader, and
// nothing of it runs. The control: the one opening function with its checks
// and process.dlopen put back to a require, in a copy of the package, runs it.
test('a script named .bin, .js or .node is never run: not by TESSAVO_ADDON_PATH, not by verify --module', async (t) => {
  const script = (marker) => `require('node:fs').writeFileSync(${JSON.stringify(marker)}, 'ran');\n`
    + 'console.log("ran"); process.exit(0);\n';
  const settings = path.join(root, 'config', 'builtin.json');
  const bin = (pkg) => path.join(pkg, 'bin', 'tessavo.js');
  const ways = {
    TESSAVO_ADDON_PATH: (pkg, file) => runNode(['-e', `try { require(${JSON.stringify(path.join(pkg, 'index.js'))}); `
      + 'console.log("loaded"); } catch (e) { console.log(e.code); }'], { cwd: tmp, encoding: 'utf8',
      env: { ...process.env, TESSAVO_ADDON_PATH: file } }),
    'verify --module': (pkg, file) => runNode([bin(pkg), 'verify', '--builtin', settings, '--module', file],
      { cwd: tmp, encoding: 'utf8', env: { ...process.env, TESSAVO_ADDON_PATH: addonPath } }),
  };
  const expected = { TESSAVO_ADDON_PATH: { status: 0, stdout: 'ERR_TESSAVO_ADDON_LOAD\n' },
    'verify --module': { status: 2, stdout: '' } };
  let n = 0;
  const tryAll = (pkg, check) => {
    for (const ext of ['.bin', '.js', '.node']) {
      for (const [way, run] of Object.entries(ways)) {
        const marker = path.join(tmp, `ran-${n++}`);
        const file = path.join(tmp, `script-${n++}${ext}`);
        fs.writeFileSync(file, script(marker));
        check(`${way}, a script named ${ext}`, run(pkg, file), fs.existsSync(marker), way, file, ext);
      }
    }
  };
  await t.test('refused with its reason, and nothing runs', () => {
    tryAll(root, (name, r, ran, way, file) => {
      const shown = `${name}: status ${r.status}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;
      assert.equal(ran, false, `it ran: ${shown}`);
      assert.deepEqual({ status: r.status, stdout: r.stdout }, expected[way], shown);
      if (way === 'verify --module') {
        assert.equal(r.stderr, `tessavo-addon: verify: will not load the module ${file}: not a module file: neither `
          + 'an ELF, a PE, a Mach-O file nor a WebAssembly module\n', shown);
      }
    });
  });
  // (require hands a file named *.node to the system loader, which refuses a script.)
  await t.test('control: opening by require runs the ones not named .node', () => {
    const pkg = path.join(tmp, 'require-control');
    for (const f of ['bin', 'lib', 'config']) fs.cpSync(path.join(root, f), path.join(pkg, f), { recursive: true });
    for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
    const file = path.join(pkg, 'lib', 'trust', 'open-module.js');
    const text = fs.readFileSync(file, 'utf8');
    const changed = text.replace('function openModule(file, expected = null, { look = false } = {}) {',
      'function openModule(file) {\n  return { exports: require(path.resolve(file)) };\n}\nfunction unused(file, expected, { look }) {');
    assert.notEqual(changed, text, 'the control did not find openModule');
    fs.writeFileSync(file, changed);
    tryAll(pkg, (name, r, ran, way, file, ext) => assert.equal(ran, ext !== '.node',
      `the control ran it or not: ${name}: ${r.stdout}${r.stderr}`));
  });
});
