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
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('./support/addon');
const {
  npm, run, pack, tarballFiles, freshApp, consumerCjs, consumerArgs, checkConsumerResult, objectReport,
} = require('./support/package');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-pack-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

let tarball;
const packOnce = () => tarball || (tarball = pack(tmp));

test('the packed tarball holds the build sources, the entry files and nothing else', () => {
  const files = tarballFiles(packOnce());

  const allowed = [
    /^addon\/[^/]+\.(cpp|h)$/,
    /^tools\/[^/]+\.(cpp|h)$/,
    /^tools\/install\.js$/,
    /^prebuilds\/[a-z0-9]+-[a-z0-9]+\/tessavo-addon\.node$/,
    /^(tools\/|cmake\/)?[^/]*CMakeLists\.txt$/,
    /^cmake\/[^/]+\.cmake$/,
    /^config\/builtin\.json$/,
    /^index\.(js|mjs|d\.ts)$/,
    /^bin\/(tessavo|verify)\.js$/,
    /^(README\.md|CHANGELOG\.md|LICENSE|package\.json)$/,
  ];
  const unexpected = files.filter((f) => !allowed.some((re) => re.test(f)));
  assert.deepEqual(unexpected, [], `the tarball holds files a build does not need:\n${unexpected.join('\n')}`);
  const forbidden = files.filter((f) => /^(tests|bench|fuzz|build|node_modules|\.ci|scripts)\//.test(f));
  assert.deepEqual(forbidden, [], `the tarball holds development folders:\n${forbidden.join('\n')}`);

  const sources = ['addon', 'tools'].flatMap((dir) => fs.readdirSync(path.join(root, dir))
    .filter((f) => /\.(cpp|h)$/.test(f) || f === 'CMakeLists.txt').map((f) => `${dir}/${f}`));
  // Prebuilt files ship when they have been built (`npm run prebuilds`).
  const prebuilt = fs.existsSync(path.join(root, 'prebuilds'))
    ? fs.readdirSync(path.join(root, 'prebuilds')).map((t) => `prebuilds/${t}/tessavo-addon.node`)
      .filter((f) => fs.existsSync(path.join(root, f)))
    : [];
  const required = [...sources, ...prebuilt, 'tools/install.js', 'CMakeLists.txt', 'config/builtin.json', 'index.js',
    'index.mjs', 'index.d.ts', 'bin/tessavo.js', 'README.md', 'CHANGELOG.md', 'LICENSE', 'package.json'];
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

test('installed from the packed tarball with --build-from-source (slow: a full build), every function works',
  { timeout: 10 * 60 * 1000 }, () => {
    const app = freshApp(path.join(tmp, 'app'));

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
    const cli = run(path.join(app, 'node_modules', '.bin', 'tessavo'), ['md5', 'hello'], app);
    assert.equal(cli.status, 0, `the installed tessavo command failed: ${cli.shown}`);
    assert.equal(cli.stdout, '5d41402abc4b2a76b9719d911017c592\n', cli.shown);

    fs.writeFileSync(path.join(app, 'usage.ts'), consumerTs);
    fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { module: 'node16', moduleResolution: 'node16', strict: true, noEmit: true, types: [] },
      files: ['usage.ts'],
    }));
    const tsc = run(process.execPath, [path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', app], app);
    assert.equal(tsc.status, 0, `the installed package's declarations do not check: ${tsc.shown}`);
  });
