'use strict';
// The loaders and which module each takes: app folders with the package laid
// out as each package manager, a global install and an app shell lay it out,
// the declaration (or none) in the app's package.json, the app's own module in
// the app's folder with its stamp and the app's own entry beside it
// (lib/app/app-entry.js), and the package's own files (build/Release, the
// prebuilt file with the digests that ship). The app's entry takes only the
// app's module; the package entry takes only the package's files, and refuses
// to load in a process that an app with own values runs in. The module files
// are the one under test, with the values room of each settings file sealed
// into a copy (the loaders compare the rooms). Each load runs in a child
// process.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { root, addonPath, runNode } = require('./support/addon');
const { damagedCopy } = require('./support/module-files');
const { makeStamp, stampPath } = require('../../lib/app/app-modules');
const { ENTRY_FILES } = require('../../lib/app/app-entry');
const { withRoom } = require('../../lib/settings/builtin-room');
const { checkSettings, sealRoom } = require('../../lib/settings/builtin-settings');
const { signatureOf } = require('./support/signing-reference');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-declared-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const target = `${process.platform}-${process.arch}`;
const OWN = path.join('tessavo', target, 'tessavo-addon.node');
const BUILT = path.join('build', 'Release', 'tessavo-addon.node');
const PREBUILT = path.join('prebuilds', target, 'tessavo-addon.node');
const defaults = fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8');
const mine = JSON.stringify({ ...JSON.parse(defaults), playConstant: 'mine'.repeat(17) });
const other = JSON.stringify({ ...JSON.parse(defaults), playConstant: 'other'.repeat(14) });
const TEXTS = { mine, other, defaults };
const moduleBytes = fs.readFileSync(addonPath);
// The module under test with the room sealed from each settings text: the
// build of this checkout carries the defaults' room already.
const roomed = Object.fromEntries(Object.entries(TEXTS).map(([name, text]) => {
  const file = path.join(tmp, `settings-${name}.json`);
  fs.writeFileSync(file, text);
  const bytes = name === 'defaults' ? moduleBytes : withRoom(moduleBytes, sealRoom(checkSettings(file).settings));
  const copy = path.join(tmp, `module-${name}.node`);
  fs.writeFileSync(copy, bytes);
  return [name, { bytes, copy }];
}));
// The damages of full length a digest tells apart (a wild offset is made in
// 64-bit ELF files only).
const FULL_LENGTH = moduleBytes.readUInt32BE(0) === 0x7f454c46 && moduleBytes[4] === 2 ? ['zero-tail', 'wild-offset'] : ['zero-tail'];
const ownPackage = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));

// pnpm links a member's node_modules/tessavo-addon to its store: wine makes
// no such link (a directory junction), so there the store's cases are skipped.
const canLink = (() => {
  const link = path.join(tmp, 'link-probe');
  try {
    fs.symlinkSync(tmp, link, 'junction');
  } catch {
    return false;
  }
  fs.unlinkSync(link);
  return true;
})();
const noLinks = !canLink && 'this system makes no directory links (wine has no junctions)';

const LAYOUTS = {
  npm: ['node_modules', 'tessavo-addon'],
  pnpm: ['node_modules', '.pnpm', 'tessavo-addon@1.0.0', 'node_modules', 'tessavo-addon'],
};

let n = 0;
// A stamp for the module with the room of settings text `text`, for the
// app named `app`, for `forTarget`, made by package version `version`.
function stampFor(text, { app = 'app', forTarget = target, version } = {}) {
  const stamp = makeStamp({ bytes: roomed[text].bytes, defaults: text === 'defaults', app, target: forTarget,
    named: 'config/tessavo.json' });
  return JSON.stringify(version ? { ...stamp, version } : stamp);
}

// An app folder (inside the folders `within`) with its package.json
// (`manifest`, with a dependency on the package unless given), its files
// (`files`: relative to the app, or to the package with a leading "pkg/"),
// and the package at `layout`. A file is 'module' (the module under test,
// with the defaults' room), 'module:TEXT' (with the room of the settings
// text TEXT: mine, other or defaults), 'stamp:TEXT' (a stamp for that module
// beside the module file the key names less its trailing "#"), 'entry' (the
// app's own entry files in the folder the key names), a damage of the module
// with mine's room (damagedCopy's kinds) or any other text.
function app({ layout = LAYOUTS.npm, manifest = {}, files = {}, within = [], stampOptions = {}, digests = true }) {
  const dir = path.join(tmp, `app-${n++}`, ...within);
  const pkg = path.join(dir, ...layout);
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app',
    dependencies: { 'tessavo-addon': '^1.0.0' }, ...manifest }));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
  fs.copyFileSync(path.join(root, 'index.mjs'), path.join(pkg, 'index.mjs'));
  fs.cpSync(path.join(root, 'lib'), path.join(pkg, 'lib'), { recursive: true });
  fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name: 'tessavo-addon',
    version: ownPackage.version, main: 'index.js', exports: ownPackage.exports }));
  fs.mkdirSync(path.join(pkg, 'config'));
  fs.writeFileSync(path.join(pkg, 'config', 'builtin.json'), defaults);
  // pnpm links the app's node_modules/tessavo-addon to its store.
  const link = path.join(dir, 'node_modules', 'tessavo-addon');
  if (canLink && !fs.existsSync(link)) fs.symlinkSync(pkg, link, 'junction');
  const where = (rel) => {
    const file = rel.startsWith('pkg/') ? path.join(pkg, rel.slice(4)) : path.join(dir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    return file;
  };
  for (const [rel, what] of Object.entries(files)) {
    const file = where(rel.replace(/#$/, ''));
    if (what === 'module') fs.writeFileSync(file, moduleBytes);
    else if (what.startsWith('module:')) fs.writeFileSync(file, roomed[what.slice(7)].bytes);
    else if (['zero-tail', 'wild-offset', 'short'].includes(what)) damagedCopy(roomed.mine.copy, file, what);
    else if (what.startsWith('stamp:')) fs.writeFileSync(stampPath(file), stampFor(what.slice(6), stampOptions));
    else if (what === 'entry') {
      fs.mkdirSync(file, { recursive: true });
      for (const [name, text] of Object.entries(ENTRY_FILES)) fs.writeFileSync(path.join(file, name), text);
    } else fs.writeFileSync(file, what);
  }
  if (digests) {
    // As they ship: SHA-256 and CRC-32 ('sha256': the former alone).
    const sha256 = require('node:crypto').createHash('sha256').update(moduleBytes).digest('hex');
    const known = { sha256, size: moduleBytes.length };
    if (digests !== 'sha256') known.crc32 = require('../../lib/trust/crc32').crc32(moduleBytes);
    fs.mkdirSync(path.join(pkg, 'prebuilds'), { recursive: true });
    fs.writeFileSync(path.join(pkg, 'prebuilds', 'digests.json'), JSON.stringify({ files: { [target]: known } }));
  }
  return { dir, pkg };
}

// Loads, in a child, the package entry in `pkg`, or with `own` (a folder of
// the app, relative to `dir`) the app's own entry there, as CommonJS or
// through import, from a script `entry` (a file of the app, relative to
// `dir`) or through `node -e` in `cwd`: the module files loaded, or the error.
function load({ pkg, dir }, { esm = false, env = {}, cwd = dir, entry, own } = {}) {
  const from = own ? path.join(dir, own) : pkg;
  // The module files loaded: the process report's shared objects, where the
  // host lists them (Node), else the files mapped into the process (Linux).
  const report = `const report = (e) => console.log(JSON.stringify({ code: e.code, message: e.message }));
    const loaded = () => {
      let files = [];
      try { files = process.report.getReport().sharedObjects || []; } catch {}
      if (!files.some((f) => f.endsWith('.node'))) {
        try {
          files = require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n')
            .map((line) => line.split(/\\s+/).slice(5).join(' '));
        } catch {}
      }
      return [...new Set(files.filter((f) => f.endsWith('.node')))];
    };`;
  const code = esm
    ? `import { createRequire } from 'node:module'; const require = createRequire(import.meta.url); ${report}
       import(${JSON.stringify(pathToFileURL(path.join(from, 'index.mjs')).href)})
         .then(() => console.log(JSON.stringify({ loaded: loaded() })), report);`
    : `${report} try { require(${JSON.stringify(path.join(from, 'index.js'))});
       console.log(JSON.stringify({ loaded: loaded() })); } catch (e) { report(e); }`;
  // The ES module probe runs as a file: not every host takes module text through -e.
  let args = ['-e', code];
  if (esm || entry) {
    const file = entry ? path.join(dir, entry) : path.join(dir, `probe-${n++}.mjs`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, code);
    args = [file];
  }
  const childEnv = { ...process.env, INIT_CWD: undefined, ...env };
  if (childEnv.INIT_CWD === undefined) delete childEnv.INIT_CWD;
  if (!('TESSAVO_ADDON_PATH' in env)) delete childEnv.TESSAVO_ADDON_PATH;
  const r = runNode(args, { cwd, env: childEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, `the child failed: ${r.stdout}${r.stderr}`);
  return JSON.parse(r.stdout);
}

// The file expected to load (relative to the app, or "pkg/..."), or the
// reasons of the refusal by file: checks `got` for app `where`.
function expectLoad(where, got, expected, code = 'ERR_TESSAVO_ADDON_NOT_BUILT') {
  const abs = (rel) => (rel.startsWith('pkg/') ? path.join(where.pkg, rel.slice(4)) : path.join(where.dir, rel));
  if (typeof expected === 'string') {
    assert.deepEqual(got, { loaded: [abs(expected)] });
    return;
  }
  assert.equal(got.code, code, JSON.stringify(got));
  const lines = got.message.split('\n');
  if (code === 'ERR_TESSAVO_ADDON_NOT_BUILT') {
    // The command for this machine's target; on a shipped app's machine, where to run it and what to ship; for
    // modules of another package version, the command that makes every target anew.
    const command = `\`npx tessavo-addon build --target ${target}\``;
    if (lines.at(-1).includes('--target all')) {
      assert.equal(lines.at(-1), 'Run `npx tessavo-addon build --target all` in the app\'s folder to make its modules.');
    } else {
      assert.equal(lines.at(-1), fs.existsSync(path.join(where.dir, 'config', 'tessavo.json'))
        ? `Run ${command} in the app's folder to build the module with them.`
        : `The settings file config/tessavo.json is not here: run ${command} in the app's folder where it is, and ship `
          + `tessavo/${target}/ with the app.`);
    }
  }
  for (const [rel, reason] of Object.entries(expected)) {
    const line = lines.find((l) => l.startsWith(`  ${abs(rel)} (`));
    assert.ok(line, `the message should name ${rel}: ${got.message}`);
    assert.match(line, reason, got.message);
  }
}

const declared = { 'tessavo-addon': { builtin: 'config/tessavo.json' } };
const mineThere = { 'config/tessavo.json': mine };
const ownStamped = { ...mineThere, tessavo: 'entry', [OWN]: 'module:mine', [`${OWN}#`]: 'stamp:mine' };
const viaEntry = (where, options = {}) => load(where, { own: 'tessavo', ...options });

test('the app\'s own entry gets the app\'s module from its own folder, or the error naming why not', async (t) => {
  const cases = [
    // [name, app, file expected to load or the reasons of the refusal, by file]
    ['its module, with the room of the declared values', { manifest: declared, files: ownStamped }, OWN],
    ['the same under pnpm\'s layout', { layout: LAYOUTS.pnpm, manifest: declared, files: ownStamped }, OWN],
    ['an app that is itself a dependency (inside node_modules)', { within: ['node_modules', 'the-app'],
      manifest: declared, files: ownStamped }, OWN],
    ['a global install of a command-line app', { within: ['lib', 'node_modules', 'cli-app'], manifest: declared,
      files: ownStamped }, OWN],
    ['an app shell\'s app folder', { within: ['resources', 'app'], manifest: declared, files: ownStamped }, OWN],
    ['the declared file holds the defaults themselves', { manifest: declared, files: { 'config/tessavo.json': defaults,
      tessavo: 'entry', [OWN]: 'module:defaults', [`${OWN}#`]: 'stamp:defaults' } }, OWN],
    ['a shipped app: no settings file', { manifest: declared, files: { tessavo: 'entry', [OWN]: 'module:mine',
      [`${OWN}#`]: 'stamp:mine' } }, OWN],
    ['no module: only the prebuilt file', { manifest: declared, files: { ...mineThere, tessavo: 'entry',
      [`pkg/${PREBUILT}`]: 'module' } }, { [OWN]: /: no such file$/ }],
    ['a module without a stamp', { manifest: declared, files: { ...mineThere, tessavo: 'entry', [OWN]: 'module:mine' } },
      { [OWN]: /: no stamp beside it/ }],
    ['a module built from the defaults', { manifest: declared, files: { ...mineThere, tessavo: 'entry',
      [OWN]: 'module:defaults', [`${OWN}#`]: 'stamp:defaults' } }, { [OWN]: /: built from the package's default values$/ }],
    ['a module built from the defaults, in a shipped app', { manifest: declared, files: { tessavo: 'entry',
      [OWN]: 'module:defaults', [`${OWN}#`]: 'stamp:defaults' } }, { [OWN]: /: built from the package's default values$/ }],
    ['a module built from other values (or before an edit)', { manifest: declared, files: { ...mineThere,
      tessavo: 'entry', [OWN]: 'module:other', [`${OWN}#`]: 'stamp:other' } },
    { [OWN]: /: built from other values than config\/tessavo\.json holds now$/ }],
    ['a settings file that is there but does not parse', { manifest: declared, files: { tessavo: 'entry',
      'config/tessavo.json': `${mine.slice(0, -1)} // edited\n}`, [OWN]: 'module:mine', [`${OWN}#`]: 'stamp:mine' } },
    { [OWN]: /: the declared settings file config\/tessavo\.json is there but its values cannot be sealed \(.*line \d+, column \d+.*\), so the module cannot be checked against it$/ }],
    ['a module stamped for another app', { manifest: declared, files: ownStamped, stampOptions: { app: 'other-app' } },
      { [OWN]: /: built for the app other-app, not for the app app$/ }],
    ['a module stamped for another target', { manifest: declared, files: ownStamped,
      stampOptions: { forTarget: 'sunos-mips' } }, { [OWN]: new RegExp(`: built for sunos-mips, not for ${target}$`) }],
    ['a module made by another version of the package', { manifest: declared, files: ownStamped,
      stampOptions: { version: '0.9.0' } },
    { [OWN]: new RegExp(`: made by tessavo-addon 0\\.9\\.0, and this is tessavo-addon ${ownPackage.version.replace(/\./g, '\\.')}: run \`npx tessavo-addon build --target all\`$`) }],
    // Two apps without a name: a module folder copied from one into the
    // other, which ships without its settings file, is refused.
    ['an app without a name, with a module folder copied from another nameless app', { manifest: { name: undefined,
      ...declared }, files: { tessavo: 'entry', [OWN]: 'module:mine', [`${OWN}#`]: 'stamp:mine' },
    stampOptions: { app: null } }, { [OWN]: /: the app .* has no name in its package\.json/ }],
    // Full-length damage passes the header look; the stamp's digest does not.
    ...FULL_LENGTH.map((kind) => [`the module damaged after its build (${kind})`, {
      manifest: declared, files: { ...mineThere, tessavo: 'entry', [OWN]: kind, [`${OWN}#`]: 'stamp:mine' } },
    { [OWN]: /: not the file its digest was taken of: its CRC-32 differs/ }]),
  ];
  for (const [name, layout, expected] of cases) {
    await t.test(name, { skip: layout.layout === LAYOUTS.pnpm && noLinks }, () => {
      const where = app(layout);
      expectLoad(where, viaEntry(where), expected);
    });
  }
  await t.test('the folder the declaration names', () => {
    const mods = path.join('native', 'mods');
    const file = path.join(mods, target, 'tessavo-addon.node');
    const where = app({ manifest: { 'tessavo-addon': { builtin: 'config/tessavo.json', modules: mods } },
      files: { ...mineThere, [mods]: 'entry', [file]: 'module:mine', [`${file}#`]: 'stamp:mine' } });
    expectLoad(where, load(where, { own: mods }), file);
    // The entry of the default folder is not the app's: it says so.
    const stray = app({ manifest: { 'tessavo-addon': { builtin: 'config/tessavo.json', modules: mods } },
      files: { ...mineThere, tessavo: 'entry' } });
    const got = viaEntry(stray);
    assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
    assert.match(got.message, /keeps its modules in .*native[\\/]mods/);
  });
  await t.test('import of the entry\'s index.mjs, and TESSAVO_ADDON_PATH', () => {
    const where = app({ manifest: declared, files: ownStamped });
    assert.deepEqual(viaEntry(where, { esm: true }), { loaded: [path.join(where.dir, OWN)] });
    const file = path.join(tmp, `named-${n++}.node`);
    fs.writeFileSync(file, roomed.mine.bytes);
    const env = { TESSAVO_ADDON_PATH: file };
    const refused = viaEntry(where, { env });
    assert.equal(refused.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(refused));
    assert.match(refused.message, /\(named by TESSAVO_ADDON_PATH\): no stamp beside it/);
    fs.writeFileSync(stampPath(file), stampFor('mine'));
    assert.deepEqual(viaEntry(where, { env }), { loaded: [file] });
  });
  await t.test('an entry in an app that declares nothing, and one with a declaration it cannot use', () => {
    const plain = app({ files: { tessavo: 'entry', [OWN]: 'module:mine', [`${OWN}#`]: 'stamp:mine' } });
    const got = viaEntry(plain);
    assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
    assert.match(got.message, /declares no own built-in values/);
    const broken = app({ manifest: { 'tessavo-addon': { file: 'x.json' } }, files: { tessavo: 'entry' } });
    const bad = viaEntry(broken);
    assert.equal(bad.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(bad));
    assert.match(bad.message, /"tessavo-addon" entry of .* must be an object whose "builtin" names the settings file/);
  });
});

test('an app that declares nothing gets only the package\'s own files, checked by their digests', async (t) => {
  const cases = [
    ['the prebuilt file, with its shipped digest', { files: { [`pkg/${PREBUILT}`]: 'module' } }, `pkg/${PREBUILT}`],
    ['the prebuilt file, where no digests ship: looked at instead', { digests: false,
      files: { [`pkg/${PREBUILT}`]: 'module' } }, `pkg/${PREBUILT}`],
    ['a build stamped as the defaults comes first', { files: { [`pkg/${BUILT}`]: 'module',
      [`pkg/${BUILT}#`]: 'stamp:defaults', [`pkg/${PREBUILT}`]: 'module' } }, `pkg/${BUILT}`],
    ['a build without a stamp is passed over', { files: { [`pkg/${BUILT}`]: 'module', [`pkg/${PREBUILT}`]: 'module' } },
      `pkg/${PREBUILT}`],
    ['a build carrying someone\'s own values is passed over', { files: { [`pkg/${BUILT}`]: 'module:mine',
      [`pkg/${BUILT}#`]: 'stamp:mine', [`pkg/${PREBUILT}`]: 'module' } }, `pkg/${PREBUILT}`],
    ['an app module left in the app\'s folder is never looked at', { files: { [OWN]: 'module:mine',
      [`${OWN}#`]: 'stamp:mine', [`pkg/${PREBUILT}`]: 'module' } }, `pkg/${PREBUILT}`],
    ...FULL_LENGTH.map((kind) => [`a prebuilt file damaged at full length (${kind}) is refused`,
      { files: { [`pkg/${PREBUILT}`]: kind } },
      { [`pkg/${PREBUILT}`]: /: not the file its digest was taken of: its CRC-32 differs .*the package ships its digest$/ }]),
    ['the same, digests without a CRC-32: by the SHA-256', { digests: 'sha256', files: { [`pkg/${PREBUILT}`]: 'zero-tail' } },
      { [`pkg/${PREBUILT}`]: /: not the file its digest was taken of: its SHA-256 differs .*the package ships its digest$/ }],
    ['the reason a build is passed over', { files: { [`pkg/${BUILT}`]: 'module:mine', [`pkg/${BUILT}#`]: 'stamp:mine' } },
      { [`pkg/${BUILT}`]: /: it carries own values of the app app, and this app declares none$/ }],
  ];
  for (const [name, layout, expected] of cases) {
    await t.test(name, () => {
      const where = app(layout);
      expectLoad(where, load(where), expected, 'ERR_TESSAVO_ADDON_LOAD');
    });
  }
  // The control of the digest check: the loader without it hands the
  // zero-filled prebuilt file to the system loader, which ends the process.
  await t.test('control: without the digest check a zero-filled prebuilt file ends the process',
    { skip: (process.platform !== 'linux' && 'the crash shown is the Linux loader\'s')
        || (/libasan/.test(process.env.LD_PRELOAD || '') && 'the sanitizer build still loads with its last 5 KB zero') },
    () => {
      const where = app({ files: { [`pkg/${PREBUILT}`]: 'zero-tail' } });
      const entry = path.join(where.pkg, 'index.js');
      const table = path.join(where.pkg, 'lib', 'trust', 'trust.js');
      const text = fs.readFileSync(table, 'utf8');
      const changed = text.replace(
        "prebuilt: { look: 'without a record', checks: (file, o) => checkPrebuilt(o.target, { ...o, file }) },",
        "prebuilt: { look: 'without a record', checks: () => ({ bytes: null }) },");
      assert.notEqual(changed, text, 'the control did not find the digest check of a prebuilt file in lib/trust/trust.js');
      fs.writeFileSync(table, changed);
      fs.writeFileSync(path.join(where.pkg, 'lib', 'trust', 'module-file.js'), 'module.exports = { moduleFileFault: () => null };\n');
      const env = { ...process.env };
      delete env.TESSAVO_ADDON_PATH;
      const r = runNode(['-e', `require(${JSON.stringify(entry)}); console.log('loaded')`],
        { cwd: where.dir, env, encoding: 'utf8' });
      assert.ok(r.status !== 0 && r.stdout === '', `the damaged file should end the process: ${r.status} ${r.stdout}`);
    });
});

// The package entry in a process that an app with own values runs in.
const OWN_VALUES = 'ERR_TESSAVO_ADDON_OWN_VALUES';

test('require(\'tessavo-addon\') where an app declares own values: refused with the line to use instead', async (t) => {
  const where = app({ manifest: declared, files: { ...ownStamped, [`pkg/${PREBUILT}`]: 'module' } });
  for (const [name, options] of [['node -e in the app', {}], ['the app\'s entry script', { entry: 'main.js' }],
    ['import', { esm: true }], ['the installing app (INIT_CWD), started elsewhere', { cwd: tmp, env: { INIT_CWD: where.dir } }]]) {
    await t.test(name, () => {
      const got = load(where, options);
      assert.equal(got.code, OWN_VALUES, JSON.stringify(got));
      assert.ok(got.message.includes(`require('#tessavo'), with "imports": { "#tessavo": "./tessavo/index.js" } in ${
        path.join(where.dir, 'package.json')}`), got.message);
    });
  }
  await t.test('a declaration it cannot use counts as one', () => {
    const broken = app({ manifest: { 'tessavo-addon': { builtin: '' } }, files: { [`pkg/${PREBUILT}`]: 'module' } });
    const got = load(broken);
    assert.equal(got.code, OWN_VALUES, JSON.stringify(got));
    assert.match(got.message, /though not in a usable form: the "tessavo-addon" entry of .* must be/);
  });
  // The control: the package entry without the refusal hands the defaults
  // of the prebuilt file to an app with its own values.
  await t.test('control: a package entry that does not look for declaring apps gives the defaults', () => {
    const copy = app({ manifest: declared, files: { ...ownStamped, [`pkg/${PREBUILT}`]: 'module' } });
    const entry = path.join(copy.pkg, 'index.js');
    const text = fs.readFileSync(entry, 'utf8');
    const changed = text.replace('const [declaring] = declaringApps(__dirname, places());', 'const declaring = null;');
    assert.notEqual(changed, text, 'the control did not find the lookup in index.js');
    fs.writeFileSync(entry, changed);
    assert.deepEqual(load(copy), { loaded: [path.join(copy.pkg, PREBUILT)] });
  });
  // An app inside the folder of an app with own values (a tool of its own,
  // with its own package.json, using the outer app's copy of the package)
  // declares nothing and gets the defaults: the app of a place is the
  // nearest one that names the package, never one further up. The control
  // walks on to the nearest app that declares.
  await t.test('an app that declares nothing inside the folder of one that does gets the defaults', () => {
    const outer = app({ manifest: declared, files: { ...ownStamped, [`pkg/${PREBUILT}`]: 'module' } });
    const inner = path.join(outer.dir, 'tools', 'inner');
    fs.mkdirSync(inner, { recursive: true });
    fs.writeFileSync(path.join(inner, 'package.json'), JSON.stringify({ name: 'inner',
      dependencies: { 'tessavo-addon': '^1.0.0' } }));
    const here = { pkg: outer.pkg, dir: inner };
    assert.deepEqual(load(here, { entry: 'main.js' }), { loaded: [path.join(outer.pkg, PREBUILT)] });
    const lib = path.join(outer.pkg, 'lib', 'app', 'app-values.js');
    const text = fs.readFileSync(lib, 'utf8');
    const changed = text.replace('if (namesPackage(dir) && usesPackage(dir, packageDir)) {',
      'if (namesPackage(dir) && usesPackage(dir, packageDir) && declarationOf(dir)) {');
    assert.notEqual(changed, text, 'the control did not find the walk in lib/app/app-values.js');
    fs.writeFileSync(lib, changed);
    assert.equal(load(here, { entry: 'main.js' }).code, OWN_VALUES, 'the control should take the outer app\'s declaration');
  });
});

// A workspace: the root (declaring nothing) holds the package, hoisted to
// root/node_modules (npm, Yarn, Bun) or in pnpm's store, root/node_modules/.pnpm,
// linked from each member's node_modules; member a declares its own values
// and has its module and entry built, member b depends on the package and
// declares nothing. With `otherCopy`, member a's node_modules holds a copy of
// its own.
function workspace({ pnpm = false, otherCopy = false }) {
  const ws = app({ layout: pnpm ? LAYOUTS.pnpm : LAYOUTS.npm, manifest: { private: true, dependencies: {} },
    files: { [`pkg/${PREBUILT}`]: 'module' } });
  const members = {};
  for (const [name, manifest] of [['a', declared], ['b', {}]]) {
    const dir = path.join(ws.dir, 'apps', name);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, dependencies: { 'tessavo-addon': '^1.0.0' },
      ...manifest }));
    const link = path.join(dir, 'node_modules', 'tessavo-addon');
    if (pnpm || (otherCopy && name === 'a')) fs.mkdirSync(path.dirname(link), { recursive: true });
    if (otherCopy && name === 'a') fs.cpSync(ws.pkg, link, { recursive: true });
    else if (pnpm) fs.symlinkSync(ws.pkg, link, 'junction');
    members[name] = { dir, pkg: otherCopy && name === 'a' ? link : ws.pkg };
  }
  const a = members.a.dir;
  fs.mkdirSync(path.join(a, 'config'));
  fs.writeFileSync(path.join(a, 'config', 'tessavo.json'), mine);
  fs.mkdirSync(path.dirname(path.join(a, OWN)), { recursive: true });
  fs.writeFileSync(path.join(a, OWN), roomed.mine.bytes);
  fs.writeFileSync(stampPath(path.join(a, OWN)), stampFor('mine', { app: 'a' }));
  for (const [name, text] of Object.entries(ENTRY_FILES)) fs.writeFileSync(path.join(a, 'tessavo', name), text);
  return { root: ws.dir, pkg: ws.pkg, a: members.a, b: members.b };
}

test('in a workspace, a member with own values gets them through its entry wherever it is started from', async (t) => {
  for (const pnpm of [true, false]) {
    const kind = pnpm ? 'pnpm, the package in the store' : 'hoisted, the package in the root\'s node_modules';
    await t.test(kind, { skip: pnpm && noLinks }, () => {
      const ws = workspace({ pnpm });
      const own = path.join(ws.a.dir, OWN);
      const prebuilt = path.join(ws.pkg, PREBUILT);
      // a's entry script, through a's own entry, from each folder.
      for (const cwd of [ws.a.dir, ws.root, ws.b.dir, path.parse(ws.root).root]) {
        assert.deepEqual(load({ pkg: ws.pkg, dir: ws.a.dir }, { own: 'tessavo', entry: 'main.js', cwd }),
          { loaded: [own] }, `a's entry started in ${cwd}`);
      }
      // b declares nothing: the package's defaults in b's folder; started in
      // a's folder, the package entry is refused (a declares for it).
      assert.deepEqual(load({ pkg: ws.pkg, dir: ws.b.dir }, { entry: 'index.js' }), { loaded: [prebuilt] });
      assert.equal(load({ pkg: ws.pkg, dir: ws.b.dir }, { entry: 'index.js', cwd: ws.a.dir }).code, OWN_VALUES);
      // A test runner hoisted to the root, its script in the root's
      // node_modules, run in a (npm test there): a's tests get a's values
      // through its entry, and the package entry is refused.
      const runner = path.join(ws.root, 'node_modules', 'runner', 'bin', 'run.js');
      assert.deepEqual(load({ pkg: ws.pkg, dir: ws.a.dir }, { own: 'tessavo', entry: path.relative(ws.a.dir, runner),
        cwd: ws.a.dir }), { loaded: [own] });
      assert.equal(load({ pkg: ws.pkg, dir: ws.a.dir }, { entry: path.relative(ws.a.dir, runner), cwd: ws.a.dir }).code,
        OWN_VALUES);
    });
  }
  await t.test('a member that uses a copy of its own does not declare for the root\'s copy', () => {
    const ws = workspace({ otherCopy: true });
    const got = load({ pkg: ws.pkg, dir: ws.a.dir }, { entry: 'index.js' });
    assert.deepEqual(got, { loaded: [path.join(ws.pkg, PREBUILT)] });
  });
  await t.test('a library of an app that declares own values: its entry gives them, the package entry is refused', () => {
    // b's entry script requires a library hoisted to the root that declares
    // its own values and ships its modules and entry.
    const ws = workspace({});
    const lib = path.join(ws.root, 'node_modules', 'lib-l');
    fs.mkdirSync(lib, { recursive: true });
    fs.writeFileSync(path.join(lib, 'package.json'), JSON.stringify({ name: 'lib-l', ...declared,
      dependencies: { 'tessavo-addon': '^1.0.0' } }));
    fs.cpSync(path.join(ws.a.dir, 'tessavo'), path.join(lib, 'tessavo'), { recursive: true });
    const stamp = JSON.parse(stampFor('mine', { app: 'lib-l' }));
    fs.writeFileSync(stampPath(path.join(lib, OWN)), JSON.stringify(stamp));
    fs.writeFileSync(path.join(lib, 'own.js'), "module.exports = require('./tessavo');\n");
    fs.writeFileSync(path.join(lib, 'wrong.js'), "module.exports = require('tessavo-addon');\n");
    const probe = (file) => load({ pkg: ws.pkg, dir: ws.b.dir }, { own: path.relative(ws.b.dir, lib).replace(/$/, ''),
      entry: 'main.js', ...file });
    fs.copyFileSync(path.join(lib, 'own.js'), path.join(lib, 'index.js'));
    assert.deepEqual(probe({}), { loaded: [path.join(lib, OWN)] });
    fs.copyFileSync(path.join(lib, 'wrong.js'), path.join(lib, 'index.js'));
    assert.equal(probe({}).code, OWN_VALUES);
  });
  await t.test('a worker thread of the app gets its values through the entry', () => {
    const ws = workspace({});
    const worker = path.join(ws.a.dir, 'worker.js');
    fs.writeFileSync(worker, "const { md5, getPlaySignature } = require('./tessavo');\n"
      + "require('node:worker_threads').parentPort.postMessage(getPlaySignature({ a: 1 }));\n");
    const code = `const { Worker } = require('node:worker_threads');
      new Worker(${JSON.stringify(worker)}).on('message', (sig) => { console.log(JSON.stringify({ sig })); });`;
    const env = { ...process.env };
    delete env.TESSAVO_ADDON_PATH;
    const r = runNode(['-e', code], { cwd: path.parse(ws.root).root, encoding: 'utf8', env });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout).sig, signatureOf('a=1&', JSON.parse(mine).playConstant));
  });
});

// A modules folder the app's entry must not take: outside the app, the app
// itself, or reached through a link (where a module would be another tree's,
// whatever its stamp says); and a stamp beside a file named by
// TESSAVO_ADDON_PATH that is no stamp, which vouches for nothing, in an app
// that declares values and in one that does not.
test('the app\'s entry refuses a modules folder outside the app or through a link, and a broken stamp', async (t) => {
  for (const [name, modules] of [['a "modules" folder outside the app', '../elsewhere'],
    ['a "modules" folder that is the app itself', '.']]) {
    await t.test(name, () => {
      const where = app({ manifest: { 'tessavo-addon': { builtin: 'config/tessavo.json', modules } },
        files: { ...mineThere, tessavo: 'entry' } });
      const got = viaEntry(where);
      assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
      assert.match(got.message, /"modules" of the "tessavo-addon" entry of .* must name a folder inside the app/);
    });
  }
  await t.test('a modules folder that is a link, or inside one', { skip: noLinks }, () => {
    for (const [modules, link] of [[undefined, 'tessavo'], ['native/mods', 'native']]) {
      const where = app({ manifest: { 'tessavo-addon': { builtin: 'config/tessavo.json', modules } }, files: mineThere });
      const elsewhere = fs.mkdtempSync(path.join(tmp, 'elsewhere-'));
      fs.symlinkSync(elsewhere, path.join(where.dir, link), 'junction');
      const got = load(where);
      assert.equal(got.code, 'ERR_TESSAVO_ADDON_OWN_VALUES', JSON.stringify(got));
      assert.ok(got.message.includes(`goes through the link ${path.join(where.dir, link)}: it must be a folder of the `
        + 'app itself'), got.message);
    }
  });
  await t.test('TESSAVO_ADDON_PATH: a stamp beside the named file that is no stamp vouches for nothing', () => {
    // [the app, how it is loaded, the code of the refusal]
    for (const [layout, how, code] of [[{ files: { [`pkg/${PREBUILT}`]: 'module' } }, {}, 'ERR_TESSAVO_ADDON_LOAD'],
      [{ manifest: declared, files: { ...mineThere, tessavo: 'entry' } }, { own: 'tessavo' }, 'ERR_TESSAVO_ADDON_NOT_BUILT']]) {
      const where = app(layout);
      const file = path.join(tmp, `named-${n++}.node`);
      fs.writeFileSync(file, moduleBytes);
      fs.writeFileSync(stampPath(file), '{ "stamp": 3, cut short');
      const got = load(where, { ...how, env: { TESSAVO_ADDON_PATH: file } });
      assert.equal(got.code, code, JSON.stringify(got));
      assert.match(got.message, /\(named by TESSAVO_ADDON_PATH\): (its stamp .* cannot be read or is not a stamp|no stamp beside it|its stamp)/,
        got.message);
    }
  });
});
