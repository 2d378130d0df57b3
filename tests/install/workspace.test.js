'use strict';
// An app that is a member of a workspace, as its developer works with npm
// workspaces (the package hoisted to the root's node_modules) and a pnpm
// workspace (the package in the root's store, node_modules/.pnpm, linked from
// the member's node_modules): the member declares its own built-in values in
// its own package.json, and the root declares nothing. From the member's
// folder, `tessavo-addon build` seals the member's file, and the member loads a
// module with its values; with the module gone it gets the error naming its
// declared file, never the defaults of the prebuilt file.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { otherValues } = require('../node/support/builtin-settings');
const { run, pack, npm } = require('../node/support/package');
const { installHostBinary } = require('../../scripts/host-binaries');
const { whoseValues } = require('./values-probe');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-workspace-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

let tarball;
const packOnce = () => tarball || (tarball = pack(tmp));

const DECLARED = 'config/tessavo.json';

const pnpm = () => [process.execPath, [installHostBinary('pnpm@10', 'bin/pnpm.cjs')]];

// Each: the manager's command, what the root's package.json and the files
// beside it add, and the commands as [where they run, arguments].
const WORKSPACES = {
  npm: {
    command: () => [npm, []],
    rootManifest: { workspaces: ['apps/*'] },
    add: (tgz) => ['root', ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--workspace', 'apps/x', tgz]],
    exec: ['exec', '--', 'tessavo-addon'],
  },
  pnpm: {
    command: pnpm,
    rootManifest: {},
    rootFiles: { 'pnpm-workspace.yaml': 'packages:\n  - "apps/*"\n' },
    add: (tgz) => ['member', ['add', tgz]],
    exec: ['exec', 'tessavo-addon'],
  },
};

for (const [name, manager] of Object.entries(WORKSPACES)) {
  test(`${name} workspace: the member's own values, built from the member's folder`, { timeout: 15 * 60 * 1000 }, () => {
    const [cmd, lead] = manager.command();
    const ws = path.join(tmp, name);
    const member = path.join(ws, 'apps', 'x');
    fs.mkdirSync(path.join(member, 'config'), { recursive: true });
    fs.writeFileSync(path.join(ws, 'package.json'), JSON.stringify({ name: 'tessavo-workspace', version: '1.0.0',
      private: true, ...manager.rootManifest }, null, 2));
    for (const [file, text] of Object.entries(manager.rootFiles || {})) fs.writeFileSync(path.join(ws, file), text);
    fs.writeFileSync(path.join(member, 'package.json'), JSON.stringify({ name: 'x', version: '1.0.0', private: true,
      'tessavo-addon': { builtin: DECLARED } }, null, 2));
    fs.writeFileSync(path.join(member, DECLARED), JSON.stringify(otherValues(), null, 2));
    const pm = ([where, args]) => run(cmd, [...lead, ...args], where === 'root' ? ws : member, { timeout: 6 * 60 * 1000 });
    const ok = (r, step) => assert.equal(r.status, 0, `${step}: ${r.shown}`);
    const probe = () => whoseValues(member, path.join(member, DECLARED));

    ok(pm(manager.add(packOnce())), 'adding the package to the member');
    // Where the member's lookup finds the package (pnpm moves it when the
    // build tools, its optional peers, come in).
    const pkg = () => {
      for (let dir = member; dir !== path.dirname(dir); dir = path.dirname(dir)) {
        const found = path.join(dir, 'node_modules', 'tessavo-addon');
        if (fs.existsSync(found)) return fs.realpathSync(found);
      }
      throw new Error(`no tessavo-addon above ${member}`);
    };
    assert.ok(!pkg().startsWith(member + path.sep), `${name} should keep the package outside the member: ${pkg()}`);
    const before = probe();
    assert.equal(before.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(before));
    assert.ok(before.message.includes(path.join(member, 'package.json')), before.message);

    // Made from the prebuilt file: no build tools needed.
    const built = pm(['member', [...manager.exec, 'build']]);
    ok(built, 'tessavo-addon build in the member\'s folder');
    assert.ok(built.stdout.includes(`sealed the built-in values from ${path.join(member, DECLARED)} into a copy of `
      + 'the package\'s prebuilt file'), built.shown);
    ok(pm(['member', [...manager.exec, 'verify', '--builtin', DECLARED]]), 'tessavo-addon verify in the member\'s folder');
    assert.deepEqual(probe(), { values: 'own' });

    assert.ok(fs.existsSync(path.join(member, 'tessavo')), 'the member\'s module should be in its own folder');
    fs.rmSync(path.join(member, 'tessavo'), { recursive: true });
    const gone = probe();
    assert.equal(gone.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', `with the build gone: ${JSON.stringify(gone)}`);
  });
}
