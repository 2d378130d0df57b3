'use strict';
// The published package: what `npm pack` puts in the tarball, and a real
// install of that tarball in a fresh folder with --build-from-source, where
// the package's install step builds the module from the shipped sources
// whatever prebuilt files the tarball holds. The install is slow (a full
// build, about a minute or two) but it is part of every test run. Installs
// that use the prebuilt files are tested with those files (the prebuilt
// stage of the test run).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('./support/addon');
const ref = require('./support/signing-reference');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-pack-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// The environment of the npm runs: no npm_* settings of an outer npm run
// (they name this repository as the project) beyond where npm keeps its
// cache and configuration, and no module path or settings file of this
// checkout.
function cleanEnv() {
  const keep = new Set(['npm_config_cache', 'npm_config_userconfig', 'npm_config_globalconfig', 'npm_config_nodedir',
    'npm_config_cafile', 'npm_config_registry', 'npm_config_proxy', 'npm_config_https_proxy', 'npm_config_noproxy']);
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^npm_/i.test(k) && !keep.has(k.toLowerCase())) continue;
    if (k === 'TESSAVO_ADDON_PATH' || k === 'TESSAVO_BUILTIN') continue;
    env[k] = v;
  }
  env.PATH = `${path.dirname(process.execPath)}${path.delimiter}${env.PATH || ''}`;
  return env;
}

function run(cmd, args, cwd, timeout = 120000) {
  const r = spawnSync(cmd, args, { cwd, env: cleanEnv(), encoding: 'utf8', timeout, maxBuffer: 64 << 20 });
  const tail = (s) => (s || '').split('\n').slice(-40).join('\n');
  const shown = `${cmd} ${args.join(' ')} (in ${cwd}) gave status ${r.status}, signal ${r.signal}`
    + `${r.error ? `, ${r.error.message}` : ''}\nstdout:\n${tail(r.stdout)}\nstderr:\n${tail(r.stderr)}`;
  return { ...r, shown };
}

const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

let tarball;
function packOnce() {
  if (tarball) return tarball;
  const r = run(npm, ['pack', '--pack-destination', tmp, '--ignore-scripts', '--json'], root);
  assert.equal(r.status, 0, r.shown);
  const info = JSON.parse(r.stdout);
  tarball = path.join(tmp, info[0].filename);
  assert.ok(fs.existsSync(tarball), `npm pack reported ${tarball}, which does not exist`);
  return tarball;
}

test('the packed tarball holds the build sources, the entry files and nothing else', () => {
  const r = run('tar', ['-tzf', packOnce()], tmp);
  assert.equal(r.status, 0, r.shown);
  const files = r.stdout.split('\n').filter(Boolean).map((f) => f.replace(/^package\//, ''));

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
    /^(README\.md|LICENSE|package\.json)$/,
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
  const required = [...sources, ...prebuilt, 'tools/install.js', 'CMakeLists.txt', 'config/builtin.json', 'index.js', 'index.mjs', 'index.d.ts',
    'bin/tessavo.js', 'README.md', 'LICENSE', 'package.json'];
  const missing = required.filter((f) => !files.includes(f));
  assert.deepEqual(missing, [], `the tarball lacks files that the package needs:\n${missing.join('\n')}`);
});

// Run in the folder where the tarball is installed: calls every function and
// writes the results to a file, since `test` writes its report to stdout.
const consumerCjs = `'use strict';
const fs = require('node:fs');
const addon = require('tessavo-addon');
const seed = '0123456789ABCDEF0123456789ABCDEF';
const encrypted = addon.testRC6Encrypt('a', seed);
const echoed = { marker: 1 };
const result = {
  resolved: require.resolve('tessavo-addon'),
  keys: Object.keys(addon),
  getPK: addon.getPK(),
  md5: addon.md5('hello'),
  play: addon.getPlaySignature({ b: 2, a: 1 }),
  score: addon.getScoreSignature({ b: 2, a: 1 }),
  xd: addon.getXD('first', 'second'),
  encrypted,
  decrypted: addon.testRC6Decrypt(encrypted, seed),
  signKey: addon.getSignKey('AAECAwQFBgcICQ=='),
  chatroom: addon.getChatroomSignKey('a', 'b', 'c', 'd'),
  testReturnsArgument: addon.test(echoed) === echoed,
  loaded: Object.keys(require.cache).filter((f) => f.endsWith('.node')),
};
fs.writeFileSync('result-cjs.json', JSON.stringify(result));
`;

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
    const app = path.join(tmp, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'),
      JSON.stringify({ name: 'tessavo-consumer', version: '1.0.0', private: true }, null, 2));

    const install = run(npm, ['install', '--no-audit', '--no-fund', '--ignore-scripts=false', '--foreground-scripts',
      '--build-from-source', packOnce()], app, 9 * 60 * 1000);
    assert.equal(install.status, 0, `npm install of the tarball failed: ${install.shown}`);
    const pkgDir = path.join(app, 'node_modules', 'tessavo-addon');
    const built = path.join(pkgDir, 'build', 'Release', 'tessavo-addon.node');
    assert.ok(fs.existsSync(built), `npm install did not build ${built} (did it run the install script?): `
      + install.shown);
    assert.match(install.stdout, /building the module from source \(asked for by --build-from-source\)/, install.shown);

    fs.writeFileSync(path.join(app, 'consumer.js'), consumerCjs);
    fs.writeFileSync(path.join(app, 'consumer.mjs'), consumerEsm);
    const cjs = run(process.execPath, ['consumer.js'], app);
    assert.equal(cjs.status, 0, `the CommonJS consumer failed: ${cjs.shown}`);
    const esm = run(process.execPath, ['consumer.mjs'], app);
    assert.equal(esm.status, 0, `the ES module consumer failed: ${esm.shown}`);
    const got = JSON.parse(fs.readFileSync(path.join(app, 'result-cjs.json'), 'utf8'));
    const gotEsm = JSON.parse(fs.readFileSync(path.join(app, 'result-esm.json'), 'utf8'));

    // The installed copy, not this checkout, answered; with the values of the
    // settings file it ships.
    assert.equal(got.resolved, path.join(pkgDir, 'index.js'));
    assert.deepEqual(got.loaded, [built], 'the module built from source should be the one loaded');
    assert.equal(gotEsm.resolved, new URL('index.mjs', `file://${pkgDir}/`).href);
    const settings = JSON.parse(fs.readFileSync(path.join(pkgDir, 'config', 'builtin.json'), 'utf8'));

    assert.deepEqual(got.keys, ['getPK', 'md5', 'getPlaySignature', 'getScoreSignature', 'getXD', 'testRC6Decrypt',
      'testRC6Encrypt', 'getSignKey', 'getChatroomSignKey', 'test']);
    assert.equal(got.getPK, settings.publicKeyPem, 'getPK');
    assert.equal(got.md5, '5d41402abc4b2a76b9719d911017c592', 'md5');
    assert.equal(got.play, ref.signatureOf('a=1&b=2&', settings.playConstant), 'getPlaySignature');
    assert.equal(got.score, ref.signatureOf('a=1&b=2&', settings.scoreConstant), 'getScoreSignature');
    assert.equal(got.chatroom, ref.chatroomKeyOf(settings.chatroomConstant, ['a', 'b', 'c', 'd']),
      'getChatroomSignKey');
    assert.deepEqual(got.signKey, ref.signKeyOf(Buffer.from('AAECAwQFBgcICQ==', 'base64'), settings.signKeyOffsets),
      'getSignKey');
    assert.equal(got.encrypted, 'exNIhOLwF0TygCwt70A00A==', 'testRC6Encrypt of "a" under the test seed');
    assert.equal(got.decrypted, 'a', 'testRC6Decrypt');
    assert.equal(got.testReturnsArgument, true, 'test should return its argument');
    const report = ['array', 'arraybuffer', 'boolean', 'buffer', 'dataview', 'empty', 'external', 'function', 'null',
      'number', 'object', 'promise', 'string', 'symbol', 'typedarray', 'undefined']
      .map((label) => `${label}: ${label === 'object' ? 1 : 0}\n`).join('');
    assert.equal(cjs.stdout, report, `test's report on a plain object: ${cjs.shown}`);
    assert.equal(gotEsm.md5, got.md5, 'md5 through import');
    assert.equal(gotEsm.samePK, true, 'the default export should hold the named ones');
    assert.equal(gotEsm.sameObject, true, 'the default export should hold the named ones');
    assert.equal(gotEsm.encrypted, got.encrypted, 'testRC6Encrypt through import');

    // getXD enciphers second + "##" + first under the shipped xd key; the
    // installed module's own decryption under that key reads it back.
    const xd = run(process.execPath, ['-e', `process.stdout.write(require('tessavo-addon').testRC6Decrypt(
      ${JSON.stringify(got.xd)}, ${JSON.stringify(settings.xdConstant)}))`], app);
    assert.equal(xd.status, 0, xd.shown);
    assert.equal(xd.stdout, 'second##first', 'getXD');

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
