'use strict';
// The published package: what `npm pack` puts in the tarball, and a real
// install of that tarball in a fresh folder with --build-from-source, where
// the package's install step builds the module from the shipped sources
// whatever prebuilt files the tarball holds. The install is slow (a full
// build, about a minute or two) but it is part of every test run. Installs
// that use the prebuilt files are tested with those files
// (tests/install/, the install stage of the test run).

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('./support/addon');
const { otherValues } = require('./support/builtin-settings');
const {
  npm, run, pack, tarballFiles, freshApp, consumerCjs, consumerArgs, checkConsumerResult, objectReport,
} = require('./support/package');

const { sealerFiles } = require('../../tools/seal');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-pack-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

let tarball;
const packOnce = () => tarball || (tarball = pack(tmp));

test('the packed tarball holds the build sources, the entry files and nothing else', () => {
  const files = tarballFiles(packOnce());

  const allowed = [
    /^addon\/(core|core\/rc6util2|binding|room)\/[^/]+\.(cpp|h)$/,
    /^tools\/(install|checkout-build|seal)\.js$/,
    /^prebuilds\/[a-z0-9]+-[a-z0-9]+\/tessavo-addon\.node$/,
    /^prebuilds\/wasm32-wasi\/tessavo-addon\.wasm$/,
    /^prebuilds\/digests\.json$/,
    /^(tools\/|cmake\/)?[^/]*CMakeLists\.txt$/,
    /^cmake\/[^/]+\.cmake$/,
    /^config\/builtin\.json$/,
    /^index\.(js|mjs|d\.ts)$/,
    /^lib\/((app|trust|settings|cipher)\/)?[^/]+\.js$/,
    /^bin\/(tessavo|verify|build)\.js$/,
    /^(README\.md|DEVELOPING\.md|CHANGELOG\.md|LICENSE|package\.json)$/,
  ];
  const unexpected = files.filter((f) => !allowed.some((re) => re.test(f)));
  assert.deepEqual(unexpected, [], `the tarball holds files a build does not need:\n${unexpected.join('\n')}`);
  const forbidden = files.filter((f) => /^(tests|bench|fuzz|build|node_modules|\.ci|scripts)\//.test(f));
  assert.deepEqual(forbidden, [], `the tarball holds development folders:\n${forbidden.join('\n')}`);

  const sources = ['addon', 'tools'].flatMap((dir) => fs.readdirSync(path.join(root, dir), { recursive: true })
    .map((f) => f.split(path.sep).join('/'))
    .filter((f) => /\.(cpp|h)$/.test(f) || f === 'CMakeLists.txt').map((f) => `${dir}/${f}`));
  // Prebuilt files ship when they have been built (`npm run prebuilds`).
  const prebuilt = fs.existsSync(path.join(root, 'prebuilds'))
    ? fs.readdirSync(path.join(root, 'prebuilds')).map((t) => `prebuilds/${t}/${moduleOf(t)}`)
      .filter((f) => fs.existsSync(path.join(root, f)))
    : [];
  // The sealing step of a build from source, and the files it loads.
  const required = [...sources, ...prebuilt, ...sealerFiles(), 'lib/trust/module-file.js', 'lib/app/app-values.js', 'tools/install.js',
    'CMakeLists.txt', 'config/builtin.json', 'index.js', 'index.mjs', 'index.d.ts', 'bin/tessavo.js', 'bin/build.js',
    'README.md', 'DEVELOPING.md', 'CHANGELOG.md', 'LICENSE', 'package.json'];
  const missing = required.filter((f) => !files.includes(f));
  assert.deepEqual(missing, [], `the tarball lacks files that the package needs:\n${missing.join('\n')}`);
});

const consumerEsm = `import fs from 'node:fs';
import addon, { md5, getPK, testRC6Encrypt } from 'tessavo-addon';
fs.writeFileSync('result-esm.json', JSON.stringify({
  resolved: import.meta.resolve('tessavo-addon'),
  md5: md5('hello'),
  samePK: getPK() === addon.getPK(),
  encrypted: testRC6Encrypt('a', '0123456789ABCDEF0123456789ABCDEF'),
  sameObject: addon.md5 === md5,
}));
`;

const consumerTs = `import { md5, getSignKey } from 'tessavo-addon';
const digest: string = md5('x');
const key: number[] = getSignKey('AAECAwQFBgcICQ==');
// @ts-expect-error md5 takes a string only
md5(1);
export { digest, key };
`;

// On a registry's page, and in node_modules, a link works only when it
// points inside the tarball: every relative link of each Markdown file that
// ships names a file that ships and, after "#", a heading of that file. The
// README links nowhere else (package.json declares no address of its own).
test('every link of the Markdown files that ship resolves inside the tarball', () => {
  const files = tarballFiles(packOnce());
  const slug = (heading) => heading.trim().toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');
  const anchors = (file) => new Set([...fs.readFileSync(path.join(root, file), 'utf8').matchAll(/^#+ (.*)$/gm)]
    .map((m) => slug(m[1])));
  const broken = [];
  for (const file of files.filter((f) => f.endsWith('.md'))) {
    const text = fs.readFileSync(path.join(root, file), 'utf8');
    for (const [, target] of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) {
        if (file === 'README.md') broken.push(`${file}: ${target}: an address package.json does not declare`);
        continue;
      }
      const [name, anchor] = target.split('#');
      const to = name ? path.posix.join(path.posix.dirname(file), name) : file;
      if (!files.includes(to)) broken.push(`${file}: ${target}: ${to} is not in the tarball`);
      else if (anchor !== undefined && !anchors(to).has(anchor)) broken.push(`${file}: ${target}: no such heading`);
    }
  }
  assert.deepEqual(broken, []);
});

test('installed from the packed tarball with --build-from-source (slow: a full build), every function works; '
  + 'tessavo-addon build seals the app\'s own values, and a failed build keeps the module that worked',
  { timeout: 10 * 60 * 1000 }, () => {
    const app = freshApp(path.join(tmp, 'app'));
    // The build tools, as the app's dev dependencies (the package asks for them).
    const own = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
    const tools = run(npm, ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--save-dev',
      ...['cmake-js', 'node-addon-api'].map((n) => `${n}@${own.devDependencies[n]}`)], app, { timeout: 5 * 60 * 1000 });
    assert.equal(tools.status, 0, `adding the build tools failed: ${tools.shown}`);

    const install = run(npm, ['install', '--no-audit', '--no-fund', '--ignore-scripts=false', '--foreground-scripts',
      '--build-from-source', packOnce()], app, { timeout: 9 * 60 * 1000 });
    assert.equal(install.status, 0, `npm install of the tarball failed: ${install.shown}`);
    const pkgDir = path.join(app, 'node_modules', 'tessavo-addon');
    const built = path.join(pkgDir, 'build', 'Release', 'tessavo-addon.node');
    assert.ok(fs.existsSync(built), `npm install did not build ${built} (did it run the install script?): `
      + install.shown);
    assert.match(install.stdout, /building the module from source \(asked for by --build-from-source\)/, install.shown);

    fs.writeFileSync(path.join(app, 'consumer.js'), consumerCjs);
    fs.writeFileSync(path.join(app, 'consumer.mjs'), consumerEsm);
    const settings = JSON.parse(fs.readFileSync(path.join(pkgDir, 'config', 'builtin.json'), 'utf8'));
    const cjs = run(process.execPath, consumerArgs('result-cjs.json', settings), app);
    assert.equal(cjs.status, 0, `the CommonJS consumer failed: ${cjs.shown}`);
    const esm = run(process.execPath, ['consumer.mjs'], app);
    assert.equal(esm.status, 0, `the ES module consumer failed: ${esm.shown}`);
    const got = JSON.parse(fs.readFileSync(path.join(app, 'result-cjs.json'), 'utf8'));
    const gotEsm = JSON.parse(fs.readFileSync(path.join(app, 'result-esm.json'), 'utf8'));

    // The installed copy, not this checkout, answered, with the module just
    // built and the values of the settings file the package ships.
    assert.equal(got.resolved, path.join(pkgDir, 'index.js'));
    assert.deepEqual(got.loaded, ['build/Release/tessavo-addon.node'], 'the module built from source should load');
    assert.equal(gotEsm.resolved, new URL('index.mjs', `file://${pkgDir}/`).href);
    checkConsumerResult(got, settings, 'built from source');
    assert.equal(cjs.stdout, objectReport, `test's report on a plain object: ${cjs.shown}`);
    assert.equal(gotEsm.md5, got.md5, 'md5 through import');
    assert.equal(gotEsm.samePK, true, 'the default export should hold the named ones');
    assert.equal(gotEsm.sameObject, true, 'the default export should hold the named ones');
    assert.equal(gotEsm.encrypted, got.encrypted, 'testRC6Encrypt through import');

    // The command is installed, and the declarations ship and resolve.
    const cli = run(path.join(app, 'node_modules', '.bin', 'tessavo-addon'), ['md5', 'hello'], app);
    assert.equal(cli.status, 0, `the installed tessavo-addon command failed: ${cli.shown}`);
    assert.equal(cli.stdout, '5d41402abc4b2a76b9719d911017c592\n', cli.shown);

    fs.writeFileSync(path.join(app, 'usage.ts'), consumerTs);
    fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { module: 'node16', moduleResolution: 'node16', strict: true, noEmit: true, types: [] },
      files: ['usage.ts'],
    }));
    const tsc = run(process.execPath, [path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', app], app);
    assert.equal(tsc.status, 0, `the installed package's declarations do not check: ${tsc.shown}`);

    // The app's own values, declared: `tessavo-addon build --from-source`
    // builds them in, and a build that fails (here: a source that does not
    // compile) keeps the module that worked and says so once.
    // Two equal constants: sealed all the same, with a warning the build
    // shows on the terminal (not only in its log file).
    fs.mkdirSync(path.join(app, 'config'));
    const values = otherValues();
    fs.writeFileSync(path.join(app, 'config', 'tessavo.json'),
      JSON.stringify({ ...values, scoreConstant: values.playConstant }, null, 2));
    const manifest = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
    fs.writeFileSync(path.join(app, 'package.json'),
      JSON.stringify({ ...manifest, 'tessavo-addon': { builtin: 'config/tessavo.json' } }, null, 2));
    const tessavo = (args) => run(path.join(app, 'node_modules', '.bin', 'tessavo-addon'), args, app, { timeout: 5 * 60 * 1000 });
    const verifyOwn = () => tessavo(['verify', '--builtin', 'config/tessavo.json']);
    const first = tessavo(['build', '--from-source']);
    assert.equal(first.status, 0, first.shown);
    const warning = /^builtin settings: .*tessavo\.json: warning: scoreConstant: is the same as playConstant$/m;
    assert.match(first.stderr, warning, first.shown);
    assert.equal(verifyOwn().status, 0, 'the module built by tessavo-addon build carries the app\'s values');
    const source = path.join(pkgDir, 'addon', 'binding', 'addon.cpp');
    const good = fs.readFileSync(source, 'utf8');
    fs.writeFileSync(source, `${good}\n#error this source is broken on purpose\n`);
    const broken = tessavo(['build', '--from-source']);
    fs.writeFileSync(source, good);
    assert.equal(broken.status, 1, broken.shown);
    assert.equal(broken.stderr.split('the build failed').length, 2, `reported once: ${broken.shown}`);
    assert.match(broken.stderr, /The module that was there is kept\./, broken.shown);
    assert.doesNotMatch(broken.stdout + broken.stderr, /full rebuild/, broken.shown);
    const after = verifyOwn();
    assert.equal(after.status, 0, `the module that worked is gone or changed: ${after.shown}`);

    // The control: a build in the package's own tree with cmake-js compile,
    // as the install step built before, from a settings file that is not
    // there: its retry removes the tree, module and all.
    const inPlace = run(process.execPath, [require.resolve('cmake-js/bin/cmake-js', { paths: [app] }), 'compile'],
      pkgDir, { timeout: 5 * 60 * 1000, env: { TESSAVO_BUILTIN: path.join(app, 'missing.json') } });
    assert.notEqual(inPlace.status, 0, inPlace.shown);
    assert.ok(!fs.existsSync(built), `the control build in place should have removed ${built}: ${inPlace.shown}`);
  });

// The prepack step: a tarball carries the prebuilt file of every target,
// each built from the sources being packed and sealed from
// config/builtin.json. Checked here on a copy of the build's inputs, with the
// module under test as the linux-x64 file (stamped as npm run prebuilds
// stamps it) and stand-ins for the two files that do not run here, which hold
// the values as a build leaves them in a module file.
const { TARGETS, STAMP, moduleOf, sourcesDigest, writeStamp, checkPrebuilt } = require('../../scripts/prebuild-stamp');
const { wasmPath } = require('./support/wasm');
const { addonPath } = require('./support/addon');
const { settingsPath } = require('./support/builtin-settings');
const { withRoom } = require('../../lib/settings/builtin-room');
const { sealRoom } = require('../../lib/settings/builtin-settings');

let fixtures = 0;
// A folder with the build's inputs, config/builtin.json holding the values
// the module under test carries, and prebuilds/ stamped from it.
function packageCopy(extra = []) {
  const dir = path.join(tmp, `package-${fixtures++}`);
  for (const rel of ['addon', 'tools', 'cmake', 'CMakeLists.txt', ...sealerFiles(), ...extra]) {
    fs.cpSync(path.join(root, rel), path.join(dir, rel), { recursive: true });
  }
  fs.mkdirSync(path.join(dir, 'config'));
  fs.copyFileSync(settingsPath, path.join(dir, 'config', 'builtin.json'));
  stampAll(dir, path.join(dir, 'config', 'builtin.json'));
  return dir;
}

// A stand-in module file for `target`: the module under test with `values`
// sealed into its values room, as the seal step of a build of them leaves it.
// The WebAssembly file is the real one (verify runs it here), with `values`.
function standIn(target, values) {
  if (target === 'wasm32-wasi') return withRoom(fs.readFileSync(wasmPath), sealRoom(values));
  return Buffer.concat([withRoom(fs.readFileSync(addonPath), sealRoom(values)), Buffer.from(`a file for ${target}`)]);
}

// Writes the three files, sealed from `values` (default: the copy's
// config/builtin.json), and stamps them as sealed from `settingsFile`.
function stampAll(dir, settingsFile, values = JSON.parse(fs.readFileSync(settingsFile, 'utf8'))) {
  const sources = sourcesDigest(dir);
  for (const target of TARGETS) {
    const file = prebuiltIn(dir, target);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (target === 'linux-x64') fs.copyFileSync(addonPath, file);
    else fs.writeFileSync(file, standIn(target, values));
    writeStamp(file, { target, sources, settingsFile });
  }
}

// Stamps the files there are as npm run prebuilds would from the copy's
// config/builtin.json, whatever they hold.
function restamp(dir) {
  const sources = sourcesDigest(dir);
  for (const target of TARGETS) {
    writeStamp(prebuiltIn(dir, target), { target, sources, settingsFile: path.join(dir, 'config', 'builtin.json') });
  }
}

const prebuiltIn = (dir, target, name = moduleOf(target)) => path.join(dir, 'prebuilds', target, name);

test('the prepack check names each prebuilt file that is missing, stale or sealed from other values', async (t) => {
  const here = `${process.platform}-${process.arch}`;
  const all = (re) => TARGETS.map((target) => [target, re]);
  const defaults = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));
  const other = (key) => `${defaults[key].slice(0, -1)}${defaults[key].endsWith('x') ? 'y' : 'x'}`;
  const cases = [
    // [what, change to the fresh copy, [target, what its line must say] for each file refused]
    ['every file made from these sources and the defaults', () => {}, []],
    ['a file missing', (dir) => fs.rmSync(prebuiltIn(dir, 'win32-x64')), [['win32-x64', /^is missing$/]]],
    ['a file without its stamp', (dir) => fs.rmSync(prebuiltIn(dir, 'linux-arm64', STAMP)),
      [['linux-arm64', /has no readable stamp/]]],
    ['a stamp that is not JSON', (dir) => fs.writeFileSync(prebuiltIn(dir, 'linux-arm64', STAMP), '{'),
      [['linux-arm64', /has no readable stamp/]]],
    ['a file replaced after it was made', (dir) => fs.appendFileSync(prebuiltIn(dir, 'linux-arm64'), 'x'),
      [['linux-arm64', /was changed after npm run prebuilds made it/]]],
    ['the arm64 file and stamp put in the Windows folder', (dir) => {
      for (const name of ['tessavo-addon.node', STAMP]) {
        fs.copyFileSync(prebuiltIn(dir, 'linux-arm64', name), prebuiltIn(dir, 'win32-x64', name));
      }
    }, [['win32-x64', /was made for linux-arm64/]]],
    ['a C++ source edited', (dir) => fs.appendFileSync(path.join(dir, 'addon', 'core', 'md5.cpp'), '\n'), all(/is stale/)],
    ['a cross toolchain file edited',
      (dir) => fs.appendFileSync(path.join(dir, 'cmake', 'toolchains', 'aarch64-linux-gnu.cmake'), '\n'), all(/is stale/)],
    ['a source file added', (dir) => fs.writeFileSync(path.join(dir, 'tools', 'extra.h'), ''), all(/is stale/)],
    ['a folder of another target beside the shipped ones (a file from someone\'s own values)', (dir) => {
      fs.mkdirSync(path.join(dir, 'prebuilds', 'linux-x64-musl'));
      fs.copyFileSync(prebuiltIn(dir, 'linux-x64'), prebuiltIn(dir, 'linux-x64-musl'));
    }, [['linux-x64-musl', /^is not the folder of a shipped target \(linux-x64, linux-arm64, win32-x64, linux-arm, win32-ia32, wasm32-wasi\): remove it$/]]],
    // The sealing step's script writes the room every build carries.
    ['the sealer\'s cipher edited', (dir) => fs.appendFileSync(path.join(dir, 'lib', 'cipher', 'cipher.js'), '\n'), all(/is stale/)],
    ['the install step edited (it is not built into the module)',
      (dir) => fs.appendFileSync(path.join(dir, 'tools', 'install.js'), '\n'), []],
    ['made from another settings file', (dir) => {
      const other = path.join(dir, 'other.json');
      fs.writeFileSync(other, fs.readFileSync(settingsPath, 'utf8').replace(/\}\s*$/, ' }\n'));
      stampAll(dir, other);
    }, all(/was sealed from other values than config\/builtin\.json/)],
    // The stamps say the defaults, but a file carries other values: only
    // the module's own check can tell (see the control below).
    ...(here === 'linux-x64' ? [
      ['a linux-x64 file that does not carry the defaults its stamp names', (dir) => {
        const file = path.join(dir, 'config', 'builtin.json');
        fs.writeFileSync(file, JSON.stringify({ ...defaults, playConstant: other('playConstant') }, null, 2));
        stampAll(dir, file, defaults);
      }, [['linux-x64', /does not carry the values of config\/builtin\.json \(tessavo-addon verify: playConstant does not match\)/],
        // Their rooms tell the same of the others.
        ...['linux-arm64', 'win32-x64', 'linux-arm', 'win32-ia32'].map((t) => [t, /as a build seals them \(playConstant\)$/]),
        // The WebAssembly file runs here, so verify tells it.
        ['wasm32-wasi', /does not carry the values of config\/builtin\.json \(tessavo-addon verify: playConstant does not match\)/]]],
    ] : []),
    ['an arm64 and a Windows file that do not hold the defaults their stamps name', (dir) => {
      // Another key of the same size, another xd constant, other offsets.
      const key = require('node:crypto').generateKeyPairSync('rsa', { modulusLength: 1024 }).publicKey
        .export({ type: 'spki', format: 'pem' }).trimEnd();
      const values = { ...defaults, xdConstant: other('xdConstant'), publicKeyPem: key, signKeyOffsets: [0, 9] };
      fs.writeFileSync(prebuiltIn(dir, 'linux-arm64'), standIn('linux-arm64', values));
      fs.writeFileSync(prebuiltIn(dir, 'win32-x64'), standIn('win32-x64', { ...defaults, cipherSeed: 'F'.repeat(8)
        + defaults.cipherSeed.slice(8) }));
      restamp(dir);
    }, [['linux-arm64',
      /does not hold the values of config\/builtin\.json as a build seals them \(publicKeyPem, xdConstant, signKeyOffsets\)/],
    ['win32-x64', /\(cipherSeed, playConstant, scoreConstant, chatroomConstant, xdConstant\)/]]],
    ['a Windows file without a values room', (dir) => {
      fs.writeFileSync(prebuiltIn(dir, 'win32-x64'), 'a module file for win32-x64');
      restamp(dir);
    }, [['win32-x64', /as a build seals them \(no values room: the module file holds no values room\)/]]],
  ];
  for (const [what, change, refused] of cases) {
    await t.test(what, () => {
      const dir = packageCopy();
      change(dir);
      const problems = checkPrebuilt({ root: dir });
      assert.deepEqual(problems.map((p) => p.target), refused.map(([target]) => target), JSON.stringify(problems));
      for (const [i, [target, re]] of refused.entries()) {
        assert.equal(problems[i].file, TARGETS.includes(target) ? `prebuilds/${target}/${moduleOf(target)}` : `prebuilds/${target}/`);
        assert.match(problems[i].problem, re, JSON.stringify(problems[i]));
      }
      if (/that do(es)? not (carry|hold) the defaults/.test(what)) {
        // Control: without the module's own check the stamps let them through.
        assert.deepEqual(checkPrebuilt({ root: dir, verify: false }), []);
      }
    });
  }
});

test('npm pack runs the prepack step: it refuses to pack without a prebuilt file, and packs the three files '
  + 'without their stamps', { timeout: 5 * 60 * 1000 }, () => {
  const files = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).files;
  const dir = packageCopy(['package.json', 'scripts', 'bin', 'lib', 'index.js', 'index.mjs', 'index.d.ts', 'README.md',
    'CHANGELOG.md', 'LICENSE'].filter((f) => fs.existsSync(path.join(root, f))));
  // The prepack step's verify runs the WebAssembly file, through the loader's run-time packages.
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'), 'junction');
  // "files" names each shipped file: no pattern lets another folder in.
  const shipped = [...TARGETS.map((t) => `prebuilds/${t}/${moduleOf(t)}`), 'prebuilds/digests.json'];
  assert.deepEqual(files.filter((f) => f.startsWith('prebuilds/')), shipped);

  const packed = run(npm, ['pack', '--dry-run', '--json', '--ignore-scripts=false'], dir);
  assert.equal(packed.status, 0, packed.shown);
  const listed = JSON.parse(packed.stdout)[0].files.map((f) => f.path).filter((f) => f.startsWith('prebuilds/'));
  assert.deepEqual(listed.sort(), [...shipped].sort(), packed.shown);
  // The digests that ship are those of the files packed.
  const digests = JSON.parse(fs.readFileSync(path.join(dir, 'prebuilds', 'digests.json'), 'utf8')).files;
  for (const t of TARGETS) {
    const bytes = fs.readFileSync(prebuiltIn(dir, t));
    assert.deepEqual(digests[t], { sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
      crc32: require('node:zlib').crc32(bytes), size: bytes.length },
      `the shipped digest of ${t}`);
  }
  assert.match(packed.stderr, /prepack: prebuilt files for .* checked/, packed.shown);

  // A folder of another target: refused by the prepack step, and left out by
  // "files" even with the step skipped; the control, a pattern in "files",
  // would pack it.
  const stray = path.join(dir, 'prebuilds', 'linux-x64-musl');
  fs.mkdirSync(stray);
  fs.copyFileSync(prebuiltIn(dir, 'linux-x64'), path.join(stray, 'tessavo-addon.node'));
  const strayRefused = run(npm, ['pack', '--dry-run', '--json', '--ignore-scripts=false'], dir);
  assert.notEqual(strayRefused.status, 0, strayRefused.shown);
  assert.match(strayRefused.stderr, /^ {2}prebuilds\/linux-x64-musl\/ is not the folder of a shipped target/m, strayRefused.shown);
  const listedWith = (manifestFiles) => {
    const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ ...manifest, files: manifestFiles }));
    const r = run(npm, ['pack', '--dry-run', '--json', '--ignore-scripts'], dir);
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(manifest));
    assert.equal(r.status, 0, r.shown);
    return JSON.parse(r.stdout)[0].files.map((f) => f.path).filter((f) => f.startsWith('prebuilds/')).sort();
  };
  assert.deepEqual(listedWith(files), [...shipped].sort());
  assert.ok(listedWith(files.map((f) => (f === 'prebuilds/linux-x64/tessavo-addon.node' ? 'prebuilds/*/tessavo-addon.node' : f)))
    .includes('prebuilds/linux-x64-musl/tessavo-addon.node'), 'control: a pattern in "files" should pack the stray folder');
  fs.rmSync(stray, { recursive: true });

  // A missing file that cannot be made (cmake fails here): no tarball.
  fs.rmSync(prebuiltIn(dir, 'win32-x64'));
  const noTools = path.join(dir, 'no-build-tools');
  fs.mkdirSync(noTools);
  fs.writeFileSync(path.join(noTools, 'cmake'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
  const refused = run(npm, ['pack', '--ignore-scripts=false'], dir,
    { env: { PATH: `${noTools}${path.delimiter}${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH}` } });
  assert.notEqual(refused.status, 0, `npm pack should have refused: ${refused.shown}`);
  assert.match(refused.stderr, /prepack: the tarball would lack its prebuilt files .*npm run prebuilds win32-x64 failed/,
    refused.shown);
  assert.match(refused.stderr, /^ {2}prebuilds\/win32-x64\/tessavo-addon\.node is missing$/m, refused.shown);
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.tgz')), [], 'npm pack wrote a tarball');
});
