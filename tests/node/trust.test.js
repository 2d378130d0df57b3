'use strict';
// The trust table itself (lib/trust/trust.js): for each kind of module file and
// each fault, the refusal every caller gives, and the digest each purpose
// checks by. The callers' own tests (entry, declared, verify, build-targets,
// the install tests) show each caller refusing; these show that one table
// decides, whoever asks: a fault gives one text for the package entry, the
// install step, verify and the sealing, and only the load path takes the
// cheap digest.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonPath } = require('./support/addon');
const { damagedCopy } = require('./support/module-files');
const trust = require('../../lib/trust/trust');
const { makeStamp } = require('../../lib/app/app-modules');
const { withRoom } = require('../../lib/settings/builtin-room');
const { checkSettings, sealRoom } = require('../../lib/settings/builtin-settings');
const { crc32 } = require('../../lib/trust/crc32');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-trust-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const here = trust.hostTarget();
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const recordOfBytes = (bytes) => ({ sha256: sha256(bytes), size: bytes.length, crc32: crc32(bytes) });
const defaultsFile = path.join(root, 'config', 'builtin.json');
const defaultsText = fs.readFileSync(defaultsFile, 'utf8');
const moduleBytes = fs.readFileSync(addonPath);
const sealedWith = (text) => {
  const file = path.join(tmp, `settings-${sha256(Buffer.from(text)).slice(0, 8)}.json`);
  fs.writeFileSync(file, text);
  return withRoom(moduleBytes, sealRoom(checkSettings(file).settings));
};
const mineText = JSON.stringify({ ...JSON.parse(defaultsText), playConstant: 'mine'.repeat(17) });
const defaultsModule = sealedWith(defaultsText);
const mineModule = sealedWith(mineText);
// A copy of full length with one byte changed, which only a digest tells apart.
const flipped = (bytes) => {
  const copy = Buffer.from(bytes);
  copy[copy.length >> 1] ^= 1;
  return copy;
};

let n = 0;
const fresh = (name) => {
  const dir = path.join(tmp, `${n++}-${name}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

// The package's prebuilt file: a package folder with the file and the
// digests that ship, each case then damaging one of them.
test('the package\'s prebuilt file: its shipped digest, by the CRC-32 on the load path and the SHA-256 elsewhere',
  async (t) => {
    const DAMAGED = /^not the file its digest was taken of: its (CRC-32|SHA-256) differs \(changed or damaged after it was written\); the package ships its digest$/;
    // [name, { file bytes, record (null: none ships) }, { purpose: the refusal, or null, or the digest named }]
    const cases = [
      ['as shipped', { bytes: moduleBytes, record: recordOfBytes(moduleBytes) }, { load: null, install: null, seal: null }],
      ['damaged at full length', { bytes: flipped(moduleBytes), record: recordOfBytes(moduleBytes) },
        { load: 'CRC-32', install: 'SHA-256', seal: 'SHA-256' }],
      ['cut short', { file: 'short', record: recordOfBytes(moduleBytes) },
        { load: /^not the file its digest was taken of: 4096 bytes, where \d+ were written; the package ships its digest$/ }],
      ['a record without a CRC-32: by the SHA-256 on the load path too',
        { bytes: flipped(moduleBytes), record: { sha256: sha256(moduleBytes), size: moduleBytes.length } },
        { load: 'SHA-256' }],
      // A record whose CRC-32 is the damaged file's: the load path, which
      // checks the CRC-32, passes it; a sealing, which checks the SHA-256, does not.
      ['a record whose CRC-32 and SHA-256 disagree',
        { bytes: flipped(moduleBytes), record: { ...recordOfBytes(moduleBytes), crc32: crc32(flipped(moduleBytes)) } },
        { load: null, install: 'SHA-256', seal: 'SHA-256' }],
      ['no digest ships for the target', { bytes: moduleBytes, record: null },
        { load: 'looked at', install: 'looked at',
          seal: new RegExp(`^the package ships no digest for its prebuilt file for ${here} \\(prebuilds/digests\\.json\\), `
            + 'so that file is not used: reinstall the package$') }],
      ['the file is missing', { record: recordOfBytes(moduleBytes) }, { load: /^no such file$/, seal: /^no such file$/ }],
    ];
    for (const [name, layout, outcomes] of cases) {
      await t.test(name, () => {
        const pkg = fresh('prebuilt');
        const file = trust.prebuiltPath(here, pkg);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        if (layout.bytes) fs.writeFileSync(file, layout.bytes);
        if (layout.file === 'short') damagedCopy(addonPath, file, 'short');
        fs.writeFileSync(path.join(pkg, 'prebuilds', 'digests.json'),
          JSON.stringify({ files: layout.record ? { [here]: layout.record } : {} }));
        for (const [purpose, outcome] of Object.entries(outcomes)) {
          const got = trust.check('prebuilt', file, { target: here, purpose, root: pkg });
          const what = `${purpose}: ${JSON.stringify(got.fault)}`;
          if (outcome === null) {
            assert.equal(got.fault, undefined, what);
            assert.ok(got.bytes.equals(fs.readFileSync(file)), `${what}: the bytes checked are handed out`);
            assert.equal(got.look, false, `${what}: bytes its record vouches for are not looked at again`);
          } else if (outcome === 'looked at') {
            // No record vouches for it: no bytes, so the loader looks at its headers.
            assert.deepEqual({ bytes: got.bytes, look: got.look }, { bytes: null, look: true }, what);
          } else if (outcome instanceof RegExp) {
            assert.match(got.fault || '', outcome, what);
          } else {
            assert.match(got.fault || '', DAMAGED, what);
            assert.equal(DAMAGED.exec(got.fault)[1], outcome, `${what}: the digest ${purpose} checks by`);
          }
        }
      });
    }
  });

// A stamped module: a build from source with the package's defaults, or an
// app's module, each beside its stamp.
test('a stamped module (a build with the defaults, an app\'s module): its stamp binds bytes, target, version, app and room',
  async (t) => {
    const app = (name = 'my-app') => {
      const dir = fresh('app');
      fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(name === null ? {} : { name }));
      return { app: dir, declared: 'tessavo.json', file: path.join(dir, 'tessavo.json') };
    };
    // [name, { module bytes, stamp fields, the app's declaration ('app', 'nameless', or none), its settings text },
    //  the refusal, or null]
    const cases = [
      ['the defaults, as built', { bytes: defaultsModule, stamp: { defaults: true } }, null],
      ['a build with own values where the defaults are wanted', { bytes: mineModule, stamp: { defaults: false, app: 'x' } },
        /^it carries own values of the app x, and this app declares none$/],
      ['a build stamped as the defaults that holds other values', { bytes: mineModule, stamp: { defaults: true } },
        /^it carries own values, and this app declares none$/],
      ['no stamp', { bytes: defaultsModule, stamp: null },
        /^no stamp beside it \(tessavo-addon\.node\.stamp\.json\) that binds it to its values and to this version of the package$/],
      ['a stamp for another target', { bytes: defaultsModule, stamp: { defaults: true, target: 'linux-s390x' } },
        new RegExp(`^built for linux-s390x, not for ${here}$`)],
      ['a stamp of another version', { bytes: defaultsModule, stamp: { defaults: true, version: '0.0.1' } },
        /^made by tessavo-addon 0\.0\.1, and this is tessavo-addon .*: run `npx tessavo-addon build --target all`$/],
      ['damaged at full length', { bytes: defaultsModule, after: flipped, stamp: { defaults: true } },
        /^not the file its digest was taken of: its CRC-32 differs \(changed or damaged after it was written\); the stamp beside it records its digest$/],
      ['an app\'s module, its settings file there', { bytes: mineModule, stamp: { app: 'my-app' }, declared: 'app',
        settings: mineText }, null],
      ['an app\'s module as shipped, without its settings file', { bytes: mineModule, stamp: { app: 'my-app' },
        declared: 'app' }, null],
      ['an app\'s module, its settings file holding other values now', { bytes: mineModule, stamp: { app: 'my-app' },
        declared: 'app', settings: defaultsText }, /^built from other values than tessavo\.json holds now$/],
      ['an app\'s module, its settings file not JSON', { bytes: mineModule, stamp: { app: 'my-app' }, declared: 'app',
        settings: '{' }, /^the declared settings file tessavo\.json is there but its values cannot be sealed \(.*\), so the module cannot be checked against it$/],
      ['the defaults where an app is shipped without its settings file', { bytes: defaultsModule,
        stamp: { app: 'my-app', defaults: true }, declared: 'app' }, /^built from the package's default values$/],
      ['another app\'s module', { bytes: mineModule, stamp: { app: 'their-app' }, declared: 'app', settings: mineText },
        /^built for the app their-app, not for the app my-app$/],
      ['an app without a name', { bytes: mineModule, stamp: { app: 'my-app' }, declared: 'nameless', settings: mineText },
        /has no name in its package\.json, and a module serves only the app named in its stamp$/],
      ['the file is missing', { stamp: null }, /^no such file$/],
    ];
    for (const [name, c, refusal] of cases) {
      await t.test(name, () => {
        const declaration = c.declared ? app(c.declared === 'nameless' ? null : 'my-app') : null;
        const dir = declaration ? declaration.app : fresh('built');
        const file = path.join(dir, 'tessavo-addon.node');
        if (c.bytes) fs.writeFileSync(file, c.bytes);
        if (c.stamp) {
          const stamp = { ...makeStamp({ bytes: c.bytes, defaults: false, app: null }), ...c.stamp };
          fs.writeFileSync(trust.stampPath(file), JSON.stringify(stamp));
        }
        if (c.after) fs.writeFileSync(file, c.after(c.bytes));
        if (c.settings !== undefined) fs.writeFileSync(declaration.file, c.settings);
        const kind = declaration ? 'app' : 'defaults';
        const got = trust.check(kind, file, { declaration, defaultsFile });
        if (refusal === null) {
          assert.equal(got.fault, undefined, got.fault);
          assert.ok(got.bytes.equals(fs.readFileSync(file)), 'the bytes checked are handed out');
        } else {
          assert.match(got.fault || '', refusal, got.fault);
        }
        // Wherever it is asked by another purpose, the same refusal, with the
        // SHA-256 named where the load path names the CRC-32.
        const again = trust.check(kind, file, { declaration, defaultsFile, purpose: 'verify' });
        assert.equal(again.fault, got.fault && got.fault.replace('its CRC-32 differs', 'its SHA-256 differs'));
      });
    }
  });

// The record a named file is held to (verify --module, TESSAVO_ADDON_PATH).
test('a named file is held to its stamp where it has one, and looked at by header all the same', () => {
  const dir = fresh('named');
  const stamped = path.join(dir, 'stamped.node');
  fs.writeFileSync(stamped, defaultsModule);
  fs.writeFileSync(trust.stampPath(stamped), JSON.stringify(makeStamp({ bytes: defaultsModule, defaults: true })));
  const plain = path.join(dir, 'plain.node');
  fs.writeFileSync(plain, moduleBytes);
  assert.equal(trust.recordOf(stamped).from, 'stamp');
  assert.equal(trust.recordOf(stamped).sha256, sha256(defaultsModule));
  assert.equal(trust.recordOf(plain), null);
  assert.equal(trust.recordOf(path.join(dir, 'missing.node')), null);
  // Named by TESSAVO_ADDON_PATH: its headers are looked at even where its stamp vouches for its bytes.
  const named = trust.check('named', stamped, { defaultsFile });
  assert.ok(named.bytes && named.bytes.equals(defaultsModule) && named.look === true, JSON.stringify(named.fault));
  assert.deepEqual(trust.check('named', plain, { defaultsFile }), { bytes: null, look: true });
  fs.writeFileSync(trust.stampPath(plain), '{ "stamp": 3 ');
  assert.match(trust.check('named', plain, { defaultsFile }).fault, /cannot be read or is not a stamp$/);
});
