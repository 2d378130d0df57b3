'use strict';
// An app that is a member of a workspace, as its developer works with npm
// workspaces (the package hoisted to the root's node_modules) and a pnpm
// workspace (the package in the root's store, node_modules/.pnpm, linked from
// the member's node_modules): the member declares its own built-in values in
// its own package.json, and the root declares nothing. From the member's
// folder, `tessavo-addon build` seals the member's file and writes the
// member's own entry, and every way the member's code runs gets the member's
// values through that entry (`require('#tessavo')`), while
// `require('tessavo-addon')` there is refused, never the defaults: its main
// script, its tests under a test runner hoisted to the root (mocha, run by
// `npm test` in the member), a worker thread, a runner script outside the
// app started from `/`. In the npm workspace also a library member that
// declares values of its own, hoisted to the root's node_modules and used by
// a member that declares nothing, and that member's scripts started from each
// folder. With the module gone the member gets the error naming its
// declared file, never the defaults of the prebuilt file.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { appModulePath } = require('../../lib/app/app-modules');
const { otherValues } = require('../node/support/builtin-settings');
const { run, pack, npm } = require('../node/support/package');
const { installHostBinary } = require('../../scripts/host-binaries');
const { whoseValues } = require('./values-probe');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-workspace-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

let tarball;
const packOnce = () => tarball || (tarball = pack(tmp));

const DECLARED = 'config/tessavo.json';
const OWN_VALUES = 'ERR_TESSAVO_ADDON_OWN_VALUES';

const pnpm = () => [process.execPath, [installHostBinary('pnpm@10', 'bin/pnpm.cjs')]];

// Each: the manager's command, what the root's package.json and the files
// beside it add, and the commands as [where they run, arguments].
const WORKSPACES = {
  npm: {
    command: () => [npm, []],
    rootManifest: { workspaces: ['apps/*'] },
    add: (tgz) => ['root', ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--workspace', 'apps/x', tgz]],
    exec: ['exec', '--', 'tessavo-addon'],
    mocha: ['root', ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--save-dev', 'mocha@11']],
    // Members b and lib: the package as a dependency of each, lib as b's.
    addOther: (tgz) => ['root', ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--workspace', 'apps/b',
      '--workspace', 'apps/lib', tgz]],
  },
  pnpm: {
    command: pnpm,
    rootManifest: {},
    rootFiles: { 'pnpm-workspace.yaml': 'packages:\n  - "apps/*"\n' },
    add: (tgz) => ['member', ['add', tgz]],
    exec: ['exec', 'tessavo-addon'],
  },
};

// The member's code: main.js loads the values through #tessavo and through
// the package entry, in this thread and in a worker, and writes what each
// gave (the public key, or the error's code) to the file RESULT names.
const MAIN = `'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const what = (load) => { try { return load().getPK(); } catch (err) { return err.code; } };
const result = { own: what(() => require('#tessavo')), package: what(() => require('tessavo-addon')) };
new Worker(path.join(__dirname, 'worker.js')).once('message', (pk) => {
  result.worker = pk;
  fs.writeFileSync(process.env.RESULT, JSON.stringify(result));
});
`;
const WORKER = `require('node:worker_threads').parentPort.postMessage(require('#tessavo').getPK());\n`;
// A mocha test of the member (test/values.test.js).
const MOCHA_TEST = `'use strict';
const fs = require('node:fs');
describe('the member', () => {
  it('takes its values from its own entry', () => {
    let pkg;
    try { pkg = require('tessavo-addon').getPK(); } catch (err) { pkg = err.code; }
    fs.writeFileSync(process.env.RESULT, JSON.stringify({ own: require('#tessavo').getPK(), package: pkg,
      runner: require.main && require.main.filename }));
  });
});
`;

for (const [name, manager] of Object.entries(WORKSPACES)) {
  test(`${name} workspace: the member's own values, built from the member's folder, wherever its code runs`,
    { timeout: 15 * 60 * 1000 }, () => {
      const [cmd, lead] = manager.command();
      const ws = path.join(tmp, name);
      const member = path.join(ws, 'apps', 'x');
      fs.mkdirSync(path.join(member, 'config'), { recursive: true });
      fs.mkdirSync(path.join(member, 'test'), { recursive: true });
      fs.writeFileSync(path.join(ws, 'package.json'), JSON.stringify({ name: 'tessavo-workspace', version: '1.0.0',
        private: true, ...manager.rootManifest }, null, 2));
      for (const [file, text] of Object.entries(manager.rootFiles || {})) fs.writeFileSync(path.join(ws, file), text);
      fs.writeFileSync(path.join(member, 'package.json'), JSON.stringify({ name: 'x', version: '1.0.0', private: true,
        'tessavo-addon': { builtin: DECLARED }, imports: { '#tessavo': './tessavo/index.js' },
        scripts: { test: 'mocha' } }, null, 2));
      const values = otherValues();
      fs.writeFileSync(path.join(member, DECLARED), JSON.stringify(values, null, 2));
      fs.writeFileSync(path.join(member, 'main.js'), MAIN);
      fs.writeFileSync(path.join(member, 'worker.js'), WORKER);
      fs.writeFileSync(path.join(member, 'test', 'values.test.js'), MOCHA_TEST);
      const pm = ([where, args], extra = {}) => run(cmd, [...lead, ...args], where === 'root' ? ws : member,
        { timeout: 6 * 60 * 1000, env: extra });
      const ok = (r, step) => assert.equal(r.status, 0, `${step}: ${r.shown}`);
      const probe = () => whoseValues(member, path.join(member, DECLARED));
      const result = path.join(tmp, `${name}-result.json`);
      const read = () => {
        const got = JSON.parse(fs.readFileSync(result, 'utf8'));
        fs.rmSync(result);
        return got;
      };
      const pk = values.publicKeyPem;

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
      assert.equal(before.code, 'MODULE_NOT_FOUND', `no entry before the build: ${JSON.stringify(before)}`);

      // Made from the prebuilt file: no build tools needed.
      const built = pm(['member', [...manager.exec, 'build']]);
      ok(built, 'tessavo-addon build in the member\'s folder');
      assert.ok(built.stdout.includes(`sealed the built-in values from ${path.join(member, DECLARED)} into a copy of `
        + 'the package\'s prebuilt file'), built.shown);
      ok(pm(['member', [...manager.exec, 'verify', '--builtin', DECLARED]]), 'tessavo-addon verify in the member\'s folder');
      assert.deepEqual(probe(), { values: 'own' });

      // The member's main script and a worker, started in the member, at the
      // root and from /, and a runner script outside the app started from /.
      const runner = path.join(tmp, `${name}-runner.js`);
      fs.writeFileSync(runner, `require(${JSON.stringify(path.join(member, 'main.js'))});\n`);
      for (const [args, cwd] of [[['main.js'], member], [[path.join(member, 'main.js')], ws],
        [[path.join(member, 'main.js')], path.parse(ws).root], [[runner], path.parse(ws).root]]) {
        ok(run(process.execPath, args, cwd, { env: { RESULT: result } }), `node ${args} in ${cwd}`);
        assert.deepEqual(read(), { own: pk, package: OWN_VALUES, worker: pk }, `node ${args} in ${cwd}`);
      }

      if (manager.mocha) {
        // mocha hoisted to the root, run by `npm test` in the member.
        ok(pm(manager.mocha), 'adding mocha to the root');
        assert.ok(fs.existsSync(path.join(ws, 'node_modules', 'mocha')) && !fs.existsSync(path.join(member, 'node_modules',
          'mocha')), 'mocha should be hoisted to the root');
        ok(pm(['member', ['test']], { RESULT: result }), 'npm test in the member');
        const got = read();
        assert.deepEqual({ own: got.own, package: got.package }, { own: pk, package: OWN_VALUES });
        assert.ok(got.runner.startsWith(path.join(ws, 'node_modules') + path.sep), `the runner: ${got.runner}`);
      }

      if (manager.addOther) {
        // b declares nothing and uses lib, a member that declares values of
        // its own and ships its modules and entry, hoisted to the root.
        const other = path.join(ws, 'apps', 'b');
        const lib = path.join(ws, 'apps', 'lib');
        fs.mkdirSync(path.join(lib, 'config'), { recursive: true });
        fs.mkdirSync(other, { recursive: true });
        const libValues = otherValues();
        fs.writeFileSync(path.join(lib, DECLARED), JSON.stringify(libValues, null, 2));
        fs.writeFileSync(path.join(lib, 'package.json'), JSON.stringify({ name: 'lib', version: '1.0.0',
          main: 'index.js', 'tessavo-addon': { builtin: DECLARED }, imports: { '#tessavo': './tessavo/index.js' } }));
        fs.writeFileSync(path.join(lib, 'index.js'), "exports.own = () => require('#tessavo');\n"
          + "exports.wrong = () => require('tessavo-addon');\n");
        fs.writeFileSync(path.join(other, 'package.json'), JSON.stringify({ name: 'b', version: '1.0.0', private: true,
          dependencies: { lib: '1.0.0' } }));
        fs.writeFileSync(path.join(other, 'main.js'), `'use strict';
const what = (load) => { try { return load().getPK(); } catch (err) { return err.code; } };
const lib = require('lib');
require('node:fs').writeFileSync(process.env.RESULT, JSON.stringify({ lib: what(lib.own),
  libPackage: what(lib.wrong), package: what(() => require('tessavo-addon')) }));
`);
        ok(pm(manager.addOther(packOnce())), 'adding the package to members b and lib');
        assert.ok(fs.realpathSync(path.join(ws, 'node_modules', 'lib')) === lib, 'lib should be linked from the root');
        ok(run(cmd, [...lead, ...manager.exec, 'build'], lib, { timeout: 6 * 60 * 1000 }), 'tessavo-addon build in lib');
        const defaults = JSON.parse(fs.readFileSync(path.join(pkg(), 'config', 'builtin.json'), 'utf8')).publicKeyPem;
        // lib's own entry gives lib's values; lib's require of the package is
        // refused (lib, which requires it, declares); b, which declares
        // nothing, gets the package's defaults from it.
        ok(run(process.execPath, ['main.js'], other, { env: { RESULT: result } }), 'b\'s main.js');
        assert.deepEqual(read(), { lib: libValues.publicKeyPem, libPackage: OWN_VALUES, package: defaults });
        // b's code started in x's folder: x declares for that process, so the package entry is refused.
        const started = run(process.execPath, ['-e', "try { require('tessavo-addon'); } catch (e) { console.log(e.code); }"],
          member);
        assert.equal(started.stdout.trim(), OWN_VALUES, started.shown);
      }

      assert.ok(fs.existsSync(path.join(member, 'tessavo')), 'the member\'s module should be in its own folder');
      fs.rmSync(path.dirname(appModulePath(member, null)), { recursive: true });
      const gone = probe();
      assert.equal(gone.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', `with the build gone: ${JSON.stringify(gone)}`);
    });
}
