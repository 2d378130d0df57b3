'use strict';
// A fresh clone of this repository, set up as its README says: `npm install`
// (with npm's cache as this machine has it) leaves a module that the package
// entry, the command line and the tests load, stamped as the package's
// defaults. The clone is this repository as committed, with the working
// tree's files laid over it, so the test sees the sources being worked on.
// Without the stamp (the control) the package refuses the build; a build
// sealed from other values is never stamped as the defaults.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('./support/addon');
const { otherValues } = require('./support/builtin-settings');
const { npm, run } = require('./support/package');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-checkout-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// The clone, with the working tree's tracked and new (not ignored) files.
function freshClone() {
  const clone = path.join(tmp, 'clone');
  const r = run('git', ['clone', '--quiet', root, clone], tmp);
  assert.equal(r.status, 0, r.shown);
  const listed = run('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], root);
  assert.equal(listed.status, 0, listed.shown);
  for (const rel of new Set(listed.stdout.split('\0').filter(Boolean))) {
    const from = path.join(root, rel);
    const to = path.join(clone, rel);
    if (!fs.existsSync(from)) {
      fs.rmSync(to, { force: true });
      continue;
    }
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.copyFileSync(from, to);
  }
  return clone;
}

test('a fresh clone loads its own build after `npm install`', { timeout: 15 * 60 * 1000 }, () => {
  const clone = freshClone();
  const jobs = { TESSAVO_JOBS: process.env.TESSAVO_JOBS || String(os.availableParallelism()) };
  const install = run(npm, ['install', '--prefer-offline', '--no-audit', '--no-fund', '--foreground-scripts'], clone,
    { timeout: 12 * 60 * 1000, env: jobs });
  assert.equal(install.status, 0, install.shown);
  const built = path.join(clone, 'build', 'Release', 'tessavo-addon.node');
  const stamp = JSON.parse(fs.readFileSync(`${built}.stamp.json`, 'utf8'));
  assert.equal(stamp.defaults, true, 'the stamp of a build from config/builtin.json says the defaults');

  const defaults = JSON.parse(fs.readFileSync(path.join(clone, 'config', 'builtin.json'), 'utf8'));
  const entry = run(process.execPath, ['-p', "const a = require('.'); a.md5('') + '\\n' + a.getPK()"], clone);
  assert.equal(entry.status, 0, entry.shown);
  assert.equal(entry.stdout, `d41d8cd98f00b204e9800998ecf8427e\n${defaults.publicKeyPem}\n`);
  const cli = run(process.execPath, ['bin/tessavo.js', 'pk'], clone);
  assert.equal(cli.status, 0, cli.shown);
  assert.equal(cli.stdout, `${defaults.publicKeyPem}\n`);
  const suite = run(process.execPath, ['--test', path.join('tests', 'node', 'md5.test.js')], clone);
  assert.equal(suite.status, 0, suite.shown);

  // The control: without the stamp the package refuses its build, and the
  // command line says so with its prefix once.
  fs.renameSync(`${built}.stamp.json`, `${built}.stamp.off`);
  const refused = run(process.execPath, ['bin/tessavo.js', 'pk'], clone);
  assert.equal(refused.status, 2, refused.shown);
  assert.match(refused.stderr, /^tessavo-addon: could not load the native module .*no stamp beside it/);
  assert.doesNotMatch(refused.stderr, /tessavo-addon: tessavo-addon:/);
  fs.renameSync(`${built}.stamp.off`, `${built}.stamp.json`);

  // A build sealed from other values (TESSAVO_BUILTIN) carries no stamp, so
  // the package entry never takes it for the defaults; named, it loads.
  const other = path.join(tmp, 'other.json');
  const values = otherValues();
  fs.writeFileSync(other, JSON.stringify(values));
  const rebuilt = run(npm, ['run', 'build'], clone, { timeout: 10 * 60 * 1000, env: { ...jobs, TESSAVO_BUILTIN: other } });
  assert.equal(rebuilt.status, 0, rebuilt.shown);
  assert.ok(!fs.existsSync(`${built}.stamp.json`), 'a build with other values must not keep a stamp of the defaults');
  assert.match(rebuilt.stdout, /without a stamp \(it does not carry the values of config\/builtin\.json\)/);
  const passedOver = run(process.execPath, ['-e', "require('.')"], clone);
  assert.notEqual(passedOver.status, 0, passedOver.shown);
  const named = run(process.execPath, ['-p', "require('.').getPK()"], clone, { env: { TESSAVO_ADDON_PATH: built } });
  assert.equal(named.status, 0, named.shown);
  assert.equal(named.stdout, `${values.publicKeyPem}\n`);
});
