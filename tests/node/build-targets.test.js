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
const { appModulePath } = require('../../lib/app/app-modules');
const { readRoom } = require('../../lib/settings/builtin-room');
const { verify } = require('../../bin/verify');
const { signatureOf } = require('./support/signing-reference');
const { moduleFileName } = require('../../lib/package-files');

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

// A stamp holds nothing an offline guess of the values could be confirmed
// against: no plain digest of the settings file or of any value.
function assertNoDigestOfValues(stamp, settingsFile) {
  const crypto = require('node:crypto');
  const canonical = JSON.stringify(Object.fromEntries(Object.keys(values).sort().map((k) => [k, values[k]])));
  const texts = [fs.readFileSync(settingsFile), canonical, ...Object.values(values).map((v) => JSON.stringify(v)),
    ...Object.values(values).filter((v) => typeof v === 'string')];
  for (const text of texts) {
    for (const algorithm of ['sha256', 'sha1', 'md5']) {
      const digest = crypto.createHash(algorithm).update(text).digest();
      for (const form of [digest.toString('hex'), digest.toString('base64')]) {
        assert.ok(!stamp.includes(form), `the stamp holds the ${algorithm} of a value`);
      }
    }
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
      assertNoDigestOfValues(fs.readFileSync(`${file}.stamp.json`, 'utf8'), path.join(a.dir, 'config', 'tessavo.json'));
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
    // No warning of a module that was not made.
    assert.doesNotMatch(r.stdout + r.stderr, /refuses this module/, `${args}: ${shown(r)}`);
    assertNoValue(r.stdout + r.stderr);
    assert.ok(fs.readFileSync(a.module(here)).equals(before), `${args}: the module there changed`);
  }
  // An app without a name: its modules would be told from no other nameless app's.
  const nameless = app();
  const manifest = path.join(nameless.dir, 'package.json');
  fs.writeFileSync(manifest, JSON.stringify({ ...JSON.parse(fs.readFileSync(manifest, 'utf8')), name: undefined }));
  const unnamed = tessavo(nameless, ['build']);
  assert.equal(unnamed.status, 2, shown(unnamed));
  assert.match(unnamed.stderr, /has no name in its package\.json: an app's modules are made for the app of their name/);
  assert.ok(!fs.existsSync(path.join(nameless.dir, 'tessavo')), 'a nameless app got modules');
  const listed = app({ targets: 'linux-x64' });
  const r = tessavo(listed, ['build']);
  assert.equal(r.status, 2, shown(r));
  assert.match(r.stderr, /the "targets" of the "tessavo-addon" entry of .* must be a list of targets/);
});

// What the app's own entry gives: the play signature of { a: 1 }, or the error.
function viaEntry(a) {
  const r = runNode(['-e', `try { console.log(JSON.stringify({ sig: require('./tessavo').getPlaySignature({ a: 1 }) })); }
    catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }`],
  { cwd: a.dir, encoding: 'utf8', env: { ...process.env, TESSAVO_ADDON_PATH: '' } });
  assert.equal(r.status, 0, shown(r));
  return JSON.parse(r.stdout);
}
const ownSignature = signatureOf('a=1&', values.playConstant);

test('an upgrade of the package: its modules are refused with the command, and build makes every one anew', () => {
  const a = app();
  const stampOf = (target) => JSON.parse(fs.readFileSync(`${a.module(target)}.stamp.json`, 'utf8'));
  assert.equal(tessavo(a, ['build', '--target', foreign]).status, 0);
  // A module for a target this package cannot make (built on its own machine).
  const elsewhere = path.join(path.dirname(path.dirname(a.module(foreign))), 'darwin-arm64', MODULE);
  fs.mkdirSync(path.dirname(elsewhere), { recursive: true });
  fs.copyFileSync(a.module(foreign), elsewhere);
  // Without --target: this machine's and every target already there.
  let r = tessavo(a, ['build']);
  assert.equal(r.status, 0, shown(r));
  for (const target of [here, foreign]) assert.ok(r.stdout.includes(`wrote ${a.module(target)}\n`), shown(r));
  assert.match(r.stdout, /the module for darwin-arm64 in the app's folder is not made anew here/);
  assert.deepEqual(viaEntry(a), { sig: ownSignature });

  // The next version, with a change in its native code.
  const manifest = path.join(a.pkg, 'package.json');
  fs.writeFileSync(manifest, JSON.stringify({ ...JSON.parse(fs.readFileSync(manifest, 'utf8')), version: '1.0.1' }));
  for (const target of [here, foreign]) {
    const file = path.join(a.pkg, 'prebuilds', target, MODULE);
    shipPrebuilt(a.pkg, target, Buffer.concat([fs.readFileSync(file), Buffer.from('changed')]));
  }
  const refused = viaEntry(a);
  assert.equal(refused.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(refused));
  assert.match(refused.message, /made by tessavo-addon 1\.0\.0, and this is tessavo-addon 1\.0\.1: run `npx tessavo-addon build --target all`/);
  r = tessavo(a, ['build']);
  assert.equal(r.status, 0, shown(r));
  for (const target of [here, foreign]) {
    assert.equal(stampOf(target).version, '1.0.1', target);
    assert.ok(fs.readFileSync(a.module(target)).subarray(-7).equals(Buffer.from('changed')), `${target}: the old code`);
  }
  assert.deepEqual(viaEntry(a), { sig: ownSignature });
});

// The build reads the settings file once: an edit saved while it runs (a
// preload that rewrites the file after the build's first read of it) leaves
// a module that the entry refuses or one with the new values, never the old
// values passed as the new. The control: an entry that does not compare the
// module's room with the file's hands out the old values.
test('an edit of the settings file during the build: the module is refused or carries the new values',
  { skip: typeof Deno !== 'undefined' && 'deno takes no --require preload, which makes the edit' }, () => {
  const a = app();
  const settings = path.join(a.dir, 'config', 'tessavo.json');
  const edited = { ...values, playConstant: `${values.playConstant.slice(0, 70)}-edited` };
  const preload = path.join(tmp, 'swap.js');
  fs.writeFileSync(preload, `'use strict';
const fs = require('node:fs');
const read = fs.readFileSync;
let swapped = false;
fs.readFileSync = function (file, ...rest) {
  const out = read.call(this, file, ...rest);
  if (!swapped && String(file) === ${JSON.stringify(settings)}) {
    swapped = true;
    fs.writeFileSync(file, ${JSON.stringify(JSON.stringify(edited))});
  }
  return out;
};
`);
  const r = runNode(['--require', preload, path.join(a.pkg, 'bin', 'tessavo.js'), 'build'], { cwd: a.dir,
    encoding: 'utf8', env: { ...process.env, TESSAVO_BUILTIN: '', TESSAVO_ADDON_PATH: '' } });
  assert.equal(r.status, 0, shown(r));
  assert.equal(JSON.parse(fs.readFileSync(settings, 'utf8')).playConstant, edited.playConstant, 'the preload did not edit');
  const got = viaEntry(a);
  if (got.sig) assert.equal(got.sig, signatureOf('a=1&', edited.playConstant), 'the old values under the new file');
  else assert.match(got.message, /built from other values than config\/tessavo\.json holds now/);
  const lib = path.join(a.pkg, 'lib', 'trust', 'trust.js');
  const text = fs.readFileSync(lib, 'utf8');
  const changed = text.replace('if (room && room.equals(sealed.room)) return pass;', 'return pass;');
  assert.notEqual(changed, text, 'the control did not find the comparison of the rooms');
  fs.writeFileSync(lib, changed);
  assert.deepEqual(viaEntry(a), { sig: ownSignature }, 'the control should hand out the old values');
});

test('the terminal is told what the app would ship and the command to run, on standard error', () => {
  const defaults = fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8');
  const publicValues = 'the package\'s public default values (config/builtin.json), which anyone with the package can '
    + 'read: they are for trying it, not for shipping';
  const cases = [
    // [name, settings to write (file under config/: text), arguments, status, what standard error says]
    ['another file than the declared one, which holds other values', { 'other.json': JSON.stringify(otherValues()) },
      ['--builtin', path.join('config', 'other.json')], 0,
      /^tessavo-addon build: warning: .*tessavo\.json is there with other values, so the app refuses this module/m],
    ['a build from source without the build tools', {}, ['--from-source'], 1,
      /\nthen run `npx tessavo-addon build --from-source`\.\n$/],
    ['a declared file that holds the package\'s defaults', { 'tessavo.json': defaults }, [], 0,
      new RegExp(`^tessavo-addon build: warning: .*tessavo\\.json holds ${publicValues.replace(/[().]/g, '\\$&')}`, 'm')],
    ['an app that declares nothing', { 'package.json': '{ "name": "app" }' }, [], 0,
      new RegExp(`^tessavo-addon build: warning: the app declares no built-in values of its own, so what it ships carries ${
        publicValues.replace(/[().]/g, '\\$&')}`, 'm')],
  ];
  for (const [name, files, args, status, said] of cases) {
    const a = app();
    for (const [file, text] of Object.entries(files)) {
      fs.writeFileSync(file === 'package.json' ? path.join(a.dir, file) : path.join(a.dir, 'config', file), text);
    }
    const r = tessavo(a, ['build', ...args]);
    assert.equal(r.status, status, `${name}: ${shown(r)}`);
    assert.match(r.stderr, said, `${name}: ${shown(r)}`);
  }
});

// Settings that are in no file: standard input (--builtin -) and
// TESSAVO_BUILTIN_JSON, the usual form of a CI secret. The module carries
// them as from a file, and no file in the app holds a piece of them.
test('build takes the settings from standard input or from TESSAVO_BUILTIN_JSON, and writes them nowhere', () => {
  const json = JSON.stringify(values);
  const cases = [
    // [name, arguments, standard input, environment]
    ['--builtin -', ['--builtin', '-'], json, {}],
    ['TESSAVO_BUILTIN_JSON', [], undefined, { TESSAVO_BUILTIN_JSON: json }],
  ];
  const filesOf = (dir) => fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f))
    .filter((f) => fs.statSync(f).isFile());
  for (const [name, args, input, env] of cases) {
    const a = app();
    fs.rmSync(path.join(a.dir, 'config', 'tessavo.json')); // a CI job has no settings file
    const r = runNode([path.join(a.pkg, 'bin', 'tessavo.js'), 'build', ...args], { cwd: a.dir, encoding: 'utf8', input,
      env: { ...process.env, TESSAVO_BUILTIN: '', TESSAVO_ADDON_PATH: '', ...env } });
    assert.equal(r.status, 0, `${name}: ${shown(r)}`);
    assertNoValue(r.stdout + r.stderr);
    const file = a.module(here);
    assert.ok(r.stdout.includes(`wrote ${file}\n`), `${name}: ${shown(r)}`);
    const settingsFile = path.join(tmp, `settings-${n++}.json`);
    fs.writeFileSync(settingsFile, json);
    // In a child: a loaded file cannot be removed under Windows.
    const v = tessavo(a, ['verify', '--builtin', settingsFile, '--module', file]);
    assert.equal(v.status, 0, `${name}: the module does not carry the values: ${shown(v)}`);
    // The module holds its seed and public key as they are, and only the constants sealed.
    for (const f of filesOf(a.dir).filter((f) => !f.includes(`${path.sep}node_modules${path.sep}`) && f !== file)) {
      assertNoValue(fs.readFileSync(f, 'latin1'));
    }
    const image = fs.readFileSync(file, 'latin1');
    for (const key of ['playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant']) {
      assert.ok(!image.includes(values[key]), `${name}: ${key} in plain in the module`);
    }
    assert.deepEqual(filesOf(path.dirname(file)).map((f) => path.basename(f)).sort(),
      [MODULE, `${MODULE}.stamp.json`], `${name}: files beside the module`);
  }
  const a = app();
  const refused = [
    [['--from-source'], { TESSAVO_BUILTIN_JSON: json }, /the settings TESSAVO_BUILTIN_JSON are in none: name a file with --builtin FILE/],
    [[], { TESSAVO_BUILTIN_JSON: json, TESSAVO_BUILTIN: 'config/tessavo.json' }, /both TESSAVO_BUILTIN_JSON and TESSAVO_BUILTIN are set/],
    [['--builtin', '-'], {}, /the settings standard input \(--builtin -\) is not valid JSON: line 1, column 1: the text is empty/],
  ];
  for (const [args, env, message] of refused) {
    const r = runNode([path.join(a.pkg, 'bin', 'tessavo.js'), 'build', ...args], { cwd: a.dir, encoding: 'utf8', input: '',
      env: { ...process.env, TESSAVO_BUILTIN: '', TESSAVO_ADDON_PATH: '', ...env } });
    assert.equal(r.status, 2, `${args}: ${shown(r)}`);
    assert.match(r.stderr, message, shown(r));
    assert.ok(!fs.existsSync(a.module(here)), `${args}: a module was written`);
  }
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
      new RegExp(`the package's prebuilt file .*${here}.* is not used: not the file its digest was taken of: its SHA-256 differs .*; the package ships its digest$`, 'm')],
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
    const file = path.join(a.pkg, 'lib', 'settings', 'sealed-module.js');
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
