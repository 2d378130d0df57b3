'use strict';
// `tessavo-addon build --target`: in an app folder with a copy of the
// package's scripts whose prebuilt files are the module under test (for this
// machine) and a copy of it marked for another processor, and no build tools
// at all, so any build from source would fail. Each target's module is made
// from its prebuilt file: the app's values in its room, a stamp beside it,
// every value matched by verify; the targets come from --target, "all", the
// declaration's "targets" or this machine; what cannot be made here, and
// settings the seal step refuses, end as bad input with the module that was
// there kept, and no value is ever printed.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonPath, runNode } = require('./support/addon');
const { otherValues } = require('./support/builtin-settings');
const { damagedCopy, shipPrebuilt } = require('./support/module-files');
const { appModulePath } = require('../../lib/app-modules');
const { readRoom } = require('../../lib/builtin-room');
const { verify } = require('../../bin/verify');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-build-targets-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const here = `${process.platform}-${process.arch}`;
const foreign = `${process.platform}-${process.arch === 'arm64' ? 'x64' : 'arm64'}`;
const MODULE = 'tessavo-addon.node';
const values = otherValues();

let n = 0;
function app(extra = {}) {
  const dir = path.join(tmp, `app-${n++}`);
  const pkg = path.join(dir, 'node_modules', 'tessavo-addon');
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'config', 'tessavo.json'), JSON.stringify(values, null, 2));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', dependencies: { 'tessavo-addon': '*' },
    'tessavo-addon': { builtin: 'config/tessavo.json', ...extra } }));
  for (const f of ['bin', 'lib', 'config']) fs.cpSync(path.join(root, f), path.join(pkg, f), { recursive: true });
  for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
  shipPrebuilt(pkg, here, fs.readFileSync(addonPath));
  shipPrebuilt(pkg, foreign, fs.readFileSync(damagedCopy(addonPath, path.join(dir, 'foreign.node'), 'foreign')));
  return { dir, pkg, module: (target) => appModulePath(dir, null, target) };
}

const tessavo = (a, args) => runNode([path.join(a.pkg, 'bin', 'tessavo.js'), ...args], {
  cwd: a.dir, encoding: 'utf8', env: { ...process.env, TESSAVO_BUILTIN: '', TESSAVO_ADDON_PATH: '' },
});
const shown = (r) => `status ${r.status}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;

function assertNoValue(text) {
  for (const value of Object.values(values)) {
    if (typeof value !== 'string') continue;
    const body = value.replace(/-----[A-Z ]+-----/g, '').replace(/\n/g, '');
    for (let i = 0; i + 16 <= body.length; i += 16) assert.ok(!text.includes(body.slice(i, i + 16)), `a value: ${text}`);
  }
}

test('each target\'s module is made from its prebuilt file, with the app\'s values and a stamp', () => {
  const cases = [
    // [arguments, declaration's extra, the targets made]
    [['--target', 'all'], {}, [foreign, here].sort()],
    [['--target', foreign], {}, [foreign]],
    [['--target', `${here},${foreign}`, '--target', here], {}, [here, foreign]],
    [[], {}, [here]],
    [[], { targets: [foreign] }, [foreign]],
  ];
  for (const [args, extra, made] of cases) {
    const a = app(extra);
    const r = tessavo(a, ['build', ...args]);
    assert.equal(r.status, 0, `${args}: ${shown(r)}`);
    assertNoValue(r.stdout + r.stderr);
    for (const target of [here, foreign]) {
      const file = a.module(target);
      assert.equal(fs.existsSync(file), made.includes(target), `${args}: ${target}`);
      if (!made.includes(target)) continue;
      assert.ok(r.stdout.includes(`wrote ${file}\n`), shown(r));
      assert.ok(fs.existsSync(`${file}.stamp.json`), `${args}: no stamp beside ${file}`);
      const room = readRoom(fs.readFileSync(file));
      assert.deepEqual([room.cipherSeed, room.publicKeyPem, room.signKeyOffsets],
        [values.cipherSeed, values.publicKeyPem, values.signKeyOffsets], `${args}: ${target}`);
      // The module for another processor is read by its room, here in this
      // process; the one for this machine is loaded, in a child (a loaded
      // file cannot be removed under Windows).
      if (target === foreign) {
        const v = verify(path.join(a.dir, 'config', 'tessavo.json'), file);
        assert.ok(v.ok, `${args}: ${target}: ${v.lines.join('\n')}`);
      } else {
        const v = tessavo(a, ['verify', '--builtin', 'config/tessavo.json', '--module', file]);
        assert.equal(v.status, 0, `${args}: ${target}: ${shown(v)}`);
      }
    }
  }
});

test('what cannot be made here, or from these settings, is bad input, and the module there stays', () => {
  const a = app();
  assert.equal(tessavo(a, ['build']).status, 0);
  const before = fs.readFileSync(a.module(here));
  const refused = path.join(a.dir, 'config', 'refused.json');
  fs.writeFileSync(refused, JSON.stringify({ ...values, xdConstant: 'short', signKeyOffsets: [3, 3] }));
  const cases = [
    [['--target', 'Linux'], /Linux \(--target\) is not a target: a target is written <platform>-<arch>/],
    [['--target', 'darwin-arm64'], /cannot make the module for darwin-arm64 here: this package ships no prebuilt file/],
    [['--target', foreign, '--from-source'], new RegExp(`cannot build the module for ${foreign} from source here`)],
    [['--target', ''], /--target needs a target/],
    [['--builtin', refused], new RegExp('cannot be sealed:\\n  builtin settings: .*refused\\.json: xdConstant: must be '
      + 'exactly 32 bytes, got 5\\n  builtin settings: .*refused\\.json: signKeyOffsets: the second offset must be larger')],
  ];
  for (const [args, message] of cases) {
    const r = tessavo(a, ['build', ...args]);
    assert.equal(r.status, 2, `${args}: ${shown(r)}`);
    assert.match(r.stderr, message, `${args}: ${shown(r)}`);
    assertNoValue(r.stdout + r.stderr);
    assert.ok(fs.readFileSync(a.module(here)).equals(before), `${args}: the module there changed`);
  }
  const listed = app({ targets: 'linux-x64' });
  const r = tessavo(listed, ['build']);
  assert.equal(r.status, 2, shown(r));
  assert.match(r.stderr, /the "targets" of the "tessavo-addon" entry of .* must be a list of targets/);
});

// Every file under `dir` with its bytes, to tell that nothing was written.
function snapshot(dir) {
  if (!fs.existsSync(dir)) return {};
  return Object.fromEntries(fs.readdirSync(dir, { recursive: true }).sort().map((f) => {
    const file = path.join(dir, f);
    return [f, fs.statSync(file).isFile() ? fs.readFileSync(file).toString('base64') : 'folder'];
  }));
}

test('a prebuilt file is sealed only when its bytes are the ones the package ships', async (t) => {
  // 32 KiB of the file's code zeroed, its length and its values room as they were.
  const zeroed = (a) => {
    const file = path.join(a.pkg, 'prebuilds', here, MODULE);
    const bytes = fs.readFileSync(file);
    bytes.fill(0, 0x4000, 0x4000 + 32768);
    fs.writeFileSync(file, bytes);
  };
  const digests = (a) => path.join(a.pkg, 'prebuilds', 'digests.json');
  const unlisted = (a) => {
    const known = JSON.parse(fs.readFileSync(digests(a), 'utf8'));
    delete known.files[foreign];
    fs.writeFileSync(digests(a), JSON.stringify(known));
  };
  const cases = [
    // [name, what is done to the package, --target, the message]
    ['a prebuilt file with zeroed code', zeroed, 'all',
      new RegExp(`the package's prebuilt file .*${here}.* is not the file the package ships: its SHA-256 differs`)],
    ['a shipped target without a digest', unlisted, 'all',
      new RegExp(`the package ships no digest for its prebuilt file for ${foreign}`)],
    ['no digests at all', (a) => fs.rmSync(digests(a)), here,
      new RegExp(`the package ships no digest for its prebuilt file for ${here}`)],
  ];
  for (const [name, change, target, message] of cases) {
    await t.test(name, () => {
      const a = app();
      assert.equal(tessavo(a, ['build', '--target', 'all']).status, 0);
      const before = snapshot(path.join(a.dir, 'tessavo'));
      change(a);
      const r = tessavo(a, ['build', '--target', target]);
      assert.equal(r.status, 1, shown(r));
      assert.match(r.stderr, message, shown(r));
      assert.deepEqual(snapshot(path.join(a.dir, 'tessavo')), before, 'something was written');
    });
  }
  await t.test('control: a build that seals the file it read unchecked writes the damaged module', () => {
    const a = app();
    zeroed(a);
    const file = path.join(a.pkg, 'lib', 'sealed-module.js');
    const text = fs.readFileSync(file, 'utf8');
    const changed = text.replace('const image = checkedPrebuilt(root, target);',
      'const image = fs.readFileSync(prebuiltFile(root, target));');
    assert.notEqual(changed, text, 'the control did not find the check');
    fs.writeFileSync(file, changed);
    const r = tessavo(a, ['build']);
    assert.equal(r.status, 0, shown(r));
    assert.ok(fs.existsSync(a.module(here)), 'the control should have written the damaged module');
  });
});
