'use strict';
// The README's command blocks, run as a user copies them into a shell, in a
// fresh app, in the order an app's team meets them: install the package,
// make a settings file, declare it, build and verify, the command line, the
// build tools, and each manager's production install. The one change: the
// install block's package name becomes the packed tarball (the package is
// installed from the tarball, not from a registry). Every line must end with
// status 0; the app must then load its own values, also after each
// production install.
//
// The checkout's two commands (npm install, npm test) are run by
// tests/node/checkout.test.js; a README block that neither file knows fails
// here, so none is left unrun.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('../node/support/addon');
const { run, pack } = require('../node/support/package');
const { MANAGERS, YARN4 } = require('./managers');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-readme-commands-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// The ```sh blocks of the README, by their first line.
function shellBlocks() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  return new Map([...readme.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => [m[1].split('\n')[0], m[1]]));
}
const BLOCKS = {
  install: 'npm install tessavo-addon',
  tools: 'npm install --save-dev cmake-js@^8.0.0 node-addon-api@^8.9.2',
  production: 'npm prune --omit=dev',
  commandLine: 'npx tessavo-addon sign play',
  verify: 'npx tessavo-addon verify --builtin config/tessavo.json',
  build: 'npx tessavo-addon build',
  values: 'openssl genrsa -out key.pem 2048',
  checkout: 'npm install   #',
};

// The managers' commands under their own names, first on PATH.
function managerBin() {
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  for (const [name, manager] of [['pnpm', MANAGERS.pnpm], ['yarn', YARN4], ['bun', MANAGERS.bun]]) {
    const [cmd, lead] = manager.command();
    const words = [cmd, ...lead].map((w) => `'${w}'`).join(' ');
    fs.writeFileSync(path.join(bin, name), `#!/bin/sh\nexec ${words} "$@"\n`, { mode: 0o755 });
  }
  return bin;
}

test('the README\'s command blocks run as written', { timeout: 25 * 60 * 1000 }, async (t) => {
  const blocks = shellBlocks();
  const known = Object.values(BLOCKS);
  const unknown = [...blocks.keys()].filter((first) => !known.some((k) => first.startsWith(k)));
  assert.deepEqual(unknown, [], 'README command blocks this test does not run');
  const block = (key) => blocks.get([...blocks.keys()].find((first) => first.startsWith(BLOCKS[key])));

  const tarball = pack(tmp, { scripts: true });
  const env = { PATH: `${managerBin()}${path.delimiter}${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH}`,
    ...YARN4.env(tmp) };
  const sh = (script, app, what) => {
    const r = run('sh', ['-e', '-c', script], app, { timeout: 10 * 60 * 1000, env });
    assert.equal(r.status, 0, `${what}: ${r.shown}`);
    return r;
  };
  const freshApp = (name) => {
    const app = path.join(tmp, name);
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
    return app;
  };
  // The app loads its own public key through its own entry, read from the
  // module it built.
  const loadsOwn = (app, what) => {
    const pem = fs.readFileSync(path.join(app, 'public.pem'), 'utf8').trimEnd();
    const r = run(process.execPath, ['-p', "require('#tessavo').getPK()"], app, { env });
    assert.equal(r.status, 0, `${what}: ${r.shown}`);
    assert.equal(r.stdout, `${pem}\n`, `${what}: not the app's own key`);
  };
  // The steps before the build tools, in an app of `name`; the manager's own
  // install of the tarball where it is not npm.
  const ownApp = (name, installWith) => {
    const app = freshApp(name);
    if (installWith) sh(installWith, app, `${name}: installing the package`);
    else sh(block('install').replace('tessavo-addon', tarball), app, 'the install block');
    sh(block('values'), app, 'the block that makes the settings file');
    const manifest = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ ...manifest,
      'tessavo-addon': { builtin: 'config/tessavo.json' }, imports: { '#tessavo': './tessavo/index.js' } }, null, 2));
    sh(block('build'), app, 'the build block');
    return app;
  };

  const app = ownApp('npm-app');
  await t.test('install, values, declaration, build and verify', () => {
    loadsOwn(app, 'after the build block');
    const r = sh(block('verify'), app, 'the verify block');
    assert.doesNotMatch(r.stdout, /does not match/, r.shown);
  });
  await t.test('the command line', () => {
    sh(block('commandLine'), app, 'the command-line block');
  });
  await t.test('the build tools, then each production install', () => {
    sh(block('tools'), app, 'the build tools block');
    const lines = block('production').split('\n').filter(Boolean);
    const line = (manager) => lines.find((l) => l.startsWith(`${manager} `));
    sh(line('npm'), app, 'npm');
    loadsOwn(app, line('npm'));
    const others = {
      pnpm: `pnpm add ${tarball} && pnpm add --save-dev cmake-js@^8.0.0 node-addon-api@^8.9.2`,
      yarn: `yarn add tessavo-addon@file:${tarball} && yarn add --dev cmake-js@^8.0.0 node-addon-api@^8.9.2`,
      bun: `bun add ${tarball} && bun add --dev cmake-js@^8.0.0 node-addon-api@^8.9.2`,
    };
    for (const [manager, install] of Object.entries(others)) {
      const other = ownApp(`${manager}-app`, install);
      // "into an empty node_modules", as the line's comment says.
      if (/into an empty node_modules/.test(line(manager))) {
        fs.rmSync(path.join(other, 'node_modules'), { recursive: true, force: true });
      }
      sh(line(manager), other, manager);
      assert.ok(!fs.existsSync(path.join(other, 'node_modules', 'cmake-js')), `${line(manager)} kept cmake-js`);
      loadsOwn(other, line(manager));
    }
  });
});
