'use strict';
// An app that is a member of a workspace, as its developer works with npm
// workspaces (the package hoisted to the root's node_modules) and a pnpm
// workspace (the package in the root's store, node_modules/.pnpm, linked from
// the member's node_modules): the member declares its own built-in values in
// its own package.json, and the root declares nothing. From the member's
// folder, `tessavo-addon build` seals the member's file, and the member loads a
// module with its values; with the module gone it gets the error naming its
// declared file, never the defaults of the prebuilt file. In the npm
// workspace a second member that declares nothing, b, and each member's entry
// script started from the other's folder: the entry script's member decides.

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
    // A second member, b, that depends on the package and declares nothing.
    addOther: (tgz) => ['root', ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--workspace', 'apps/b', tgz]],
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

    if (manager.addOther) {
      // Each member's entry script started from the other's folder: the
      // entry script's member decides. The control: a loader that asks the
      // current folder first hands b a's module.
      const other = path.join(ws, 'apps', 'b');
      fs.mkdirSync(other, { recursive: true });
      fs.writeFileSync(path.join(other, 'package.json'), JSON.stringify({ name: 'b', version: '1.0.0', private: true }));
      ok(pm(manager.addOther(packOnce())), 'adding the package to member b');
      const declared = path.join(member, DECLARED);
      const runs = (which, cwd) => whoseValues(which, declared, undefined, { script: path.join(which, 'main.js'), cwd });
      assert.deepEqual(runs(member, other), { values: 'own' }, 'a\'s entry started in b\'s folder');
      assert.deepEqual(runs(other, member), { values: 'defaults' }, 'b\'s entry started in a\'s folder');
      assert.deepEqual(runs(other, other), { values: 'defaults' }, 'b\'s entry in its own folder');
      const entry = path.join(pkg(), 'index.js');
      const text = fs.readFileSync(entry, 'utf8');
      const cwdFirst = text.replace('findDeclaration(__dirname, entryPlaces())',
        'findDeclaration(__dirname, [process.cwd(), ...entryPlaces()])');
      assert.notEqual(cwdFirst, text, 'the control did not find the lookup');
      fs.writeFileSync(`${entry}.new`, cwdFirst);
      fs.renameSync(`${entry}.new`, entry);
      assert.deepEqual(runs(other, member), { values: 'own' }, 'the control should hand b a\'s values');
      fs.writeFileSync(`${entry}.new`, text);
      fs.renameSync(`${entry}.new`, entry);
    }

    assert.ok(fs.existsSync(path.join(member, 'tessavo')), 'the member\'s module should be in its own folder');
    fs.rmSync(path.join(member, 'tessavo'), { recursive: true });
    const gone = probe();
    assert.equal(gone.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', `with the build gone: ${JSON.stringify(gone)}`);
  });
}
