'use strict';
// The loader and which module it takes: app folders with the package entry
// laid out as each package manager, a global install and an app shell lay it
// out, the declaration (or none) in the app's package.json, the app's own
// module in the app's folder with its stamp, and the package's own files
// (build/Release, the prebuilt file with the digests that ship). The module
// file is the one under test; its values do not matter, since the loader
// goes by the stamp and the digests. Each load runs in a child process.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { root, addonPath, runNode } = require('./support/addon');
const { damagedCopy } = require('./support/module-files');
const { makeStamp, stampPath } = require('../../lib/app-modules');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-declared-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const target = `${process.platform}-${process.arch}`;
const OWN = path.join('tessavo', target, 'tessavo-addon.node');
const BUILT = path.join('build', 'Release', 'tessavo-addon.node');
const PREBUILT = path.join('prebuilds', target, 'tessavo-addon.node');
const defaults = fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8');
// Settings files of the right shape for the digest; the module never reads them.
const mine = JSON.stringify({ ...JSON.parse(defaults), playConstant: 'mine'.repeat(17) });
const other = JSON.stringify({ ...JSON.parse(defaults), playConstant: 'other'.repeat(14) });
const TEXTS = { mine, other, defaults };
const moduleBytes = fs.readFileSync(addonPath);
// The damages of full length a digest tells apart (a wild offset is made in
// 64-bit ELF files only).
const FULL_LENGTH = moduleBytes.readUInt32BE(0) === 0x7f454c46 && moduleBytes[4] === 2 ? ['zero-tail', 'wild-offset'] : ['zero-tail'];

const LAYOUTS = {
  npm: ['node_modules', 'tessavo-addon'],
  pnpm: ['node_modules', '.pnpm', 'tessavo-addon@1.0.0', 'node_modules', 'tessavo-addon'],
};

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

let n = 0;
// A stamp for the module file's bytes, sealed from the settings text `text`,
// for the app named `app`, for `forTarget`.
function stampFor(text, { app = 'app', forTarget = target, bytes = moduleBytes } = {}) {
  const source = path.join(tmp, `settings-${n++}.json`);
  fs.writeFileSync(source, TEXTS[text]);
  const defaultsFile = path.join(tmp, `defaults-${n++}.json`);
  fs.writeFileSync(defaultsFile, defaults);
  return JSON.stringify(makeStamp({ bytes, settingsFile: source, defaultsFile, app, target: forTarget,
    named: 'config/tessavo.json' }));
}

// An app folder (inside the folders `within`) with its package.json
// (`manifest`, with a dependency on the package unless given), its files
// (`files`: relative to the app, or to the package with a leading "pkg/"),
// and the package at `layout`. A file is 'module', 'stamp:TEXT' (a stamp
// beside the module file the key names less its trailing "#", for the
// settings text TEXT: mine, other or defaults), a damage of the module
// (damagedCopy's kinds) or any other text.
function app({ layout = LAYOUTS.npm, manifest = {}, files = {}, within = [], stampOptions = {}, digests = true }) {
  const dir = path.join(tmp, `app-${n++}`, ...within);
  const pkg = path.join(dir, ...layout);
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app',
    dependencies: { 'tessavo-addon': '^1.0.0' }, ...manifest }));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
  fs.copyFileSync(path.join(root, 'index.mjs'), path.join(pkg, 'index.mjs'));
  fs.cpSync(path.join(root, 'lib'), path.join(pkg, 'lib'), { recursive: true });
  fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name: 'tessavo-addon', version: '1.0.0' }));
  fs.mkdirSync(path.join(pkg, 'config'));
  fs.writeFileSync(path.join(pkg, 'config', 'builtin.json'), defaults);
  const where = (rel) => {
    const file = rel.startsWith('pkg/') ? path.join(pkg, rel.slice(4)) : path.join(dir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    return file;
  };
  for (const [rel, what] of Object.entries(files)) {
    const file = where(rel.replace(/#$/, ''));
    if (what === 'module') fs.writeFileSync(file, moduleBytes);
    else if (['zero-tail', 'wild-offset', 'short'].includes(what)) damagedCopy(addonPath, file, what);
    else if (what.startsWith('stamp:')) fs.writeFileSync(stampPath(file), stampFor(what.slice(6), stampOptions));
    else fs.writeFileSync(file, what);
  }
  if (digests) {
    // As they ship: SHA-256 and, where the host has it, CRC-32 ('sha256': the former alone).
    const sha256 = require('node:crypto').createHash('sha256').update(moduleBytes).digest('hex');
    const { crc32 } = require('node:zlib');
    const known = { sha256, size: moduleBytes.length };
    if (digests !== 'sha256' && crc32) known.crc32 = crc32(moduleBytes);
    fs.mkdirSync(path.join(pkg, 'prebuilds'), { recursive: true });
    fs.writeFileSync(path.join(pkg, 'prebuilds', 'digests.json'), JSON.stringify({ files: { [target]: known } }));
  }
  return { dir, pkg };
}

// Loads the package entry in `pkg` (as CommonJS or through import) from a
// script `entry` (a file of the app, relative to `dir`) or through `node -e`
// in `cwd`: the module file it took, or the error.
function load({ pkg, dir }, { esm = false, env = {}, cwd = dir, entry } = {}) {
  const report = `const report = (e) => console.log(JSON.stringify({ code: e.code, message: e.message }));
    const loaded = () => Object.keys(require.cache).filter((f) => f.endsWith('.node'));`;
  const code = esm
    ? `import { createRequire } from 'node:module'; const require = createRequire(import.meta.url); ${report}
       import(${JSON.stringify(pathToFileURL(path.join(pkg, 'index.mjs')).href)})
         .then(() => console.log(JSON.stringify({ loaded: loaded() })), report);`
    : `${report} try { require(${JSON.stringify(path.join(pkg, 'index.js'))});
       console.log(JSON.stringify({ loaded: loaded() })); } catch (e) { report(e); }`;
  // The ES module probe runs as a file: not every host takes module text through -e.
  let args = ['-e', code];
  if (esm || entry) {
    const file = entry ? path.join(dir, entry) : path.join(dir, `probe-${n++}.mjs`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, code);
    args = [file];
  }
  const childEnv = { ...process.env, ...env };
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
    assert.equal(lines.at(-1), 'Run `npx tessavo-addon build` in the app\'s folder to build the module with them.');
  }
  for (const [rel, reason] of Object.entries(expected)) {
    const line = lines.find((l) => l.startsWith(`  ${abs(rel)} (`));
    assert.ok(line, `the message should name ${rel}: ${got.message}`);
    assert.match(line, reason, got.message);
  }
}

const declared = { 'tessavo-addon': { builtin: 'config/tessavo.json' } };
const mineThere = { 'config/tessavo.json': mine };
const ownStamped = { ...mineThere, [OWN]: 'module', [`${OWN}#`]: 'stamp:mine' };

test('an app with its own values gets its own module from its own folder, or the error naming them', async (t) => {
  const notTaken = /: not taken: a prebuilt file carries the default values$/;
  const cases = [
    // [name, app, file expected to load or the reasons of the refusal, by file]
    ['its module, stamped for the declared values', { manifest: declared, files: ownStamped }, OWN],
    ['the same under pnpm\'s layout', { layout: LAYOUTS.pnpm, manifest: declared, files: ownStamped }, OWN],
    ['an app that is itself a dependency (inside node_modules)', { within: ['node_modules', 'the-app'],
      manifest: declared, files: ownStamped }, OWN],
    ['a global install of a command-line app', { within: ['lib', 'node_modules', 'cli-app'], manifest: declared,
      files: ownStamped }, OWN],
    ['an app shell\'s app folder', { within: ['resources', 'app'], manifest: declared, files: ownStamped }, OWN],
    ['the folder the declaration names', { manifest: { 'tessavo-addon': { builtin: 'config/tessavo.json',
      modules: 'native/mods' } }, files: { ...mineThere, [path.join('native', 'mods', target, 'tessavo-addon.node')]:
      'module', [`${path.join('native', 'mods', target, 'tessavo-addon.node')}#`]: 'stamp:mine' } },
    path.join('native', 'mods', target, 'tessavo-addon.node')],
    ['the declared file holds the defaults themselves', { manifest: declared, files: { 'config/tessavo.json': defaults,
      [OWN]: 'module', [`${OWN}#`]: 'stamp:defaults' } }, OWN],
    ['a shipped app: no settings file', { manifest: declared, files: { [OWN]: 'module', [`${OWN}#`]: 'stamp:mine' } },
      OWN],
    ['only the prebuilt file', { manifest: declared, files: { ...mineThere, [`pkg/${PREBUILT}`]: 'module' } },
      { [OWN]: /: no such file$/, [`pkg/${PREBUILT}`]: notTaken }],
    ['a module in the package\'s build/Release stamped for the app is not looked at', { manifest: declared,
      files: { ...mineThere, [`pkg/${BUILT}`]: 'module', [`pkg/${BUILT}#`]: 'stamp:mine' } },
    { [OWN]: /: no such file$/ }],
    ['a module without a stamp', { manifest: declared, files: { ...mineThere, [OWN]: 'module' } },
      { [OWN]: /: no stamp beside it/ }],
    ['a module built from the defaults', { manifest: declared, files: { ...mineThere, [OWN]: 'module',
      [`${OWN}#`]: 'stamp:defaults' } }, { [OWN]: /: built from the package's default values$/ }],
    ['a module built from the defaults, in a shipped app', { manifest: declared, files: { [OWN]: 'module',
      [`${OWN}#`]: 'stamp:defaults' } }, { [OWN]: /: built from the package's default values$/ }],
    ['a module built from other values (or before an edit)', { manifest: declared, files: { ...mineThere,
      [OWN]: 'module', [`${OWN}#`]: 'stamp:other' } },
    { [OWN]: /: built from other values than config\/tessavo\.json holds now$/ }],
    ['a settings file that is there but does not parse', { manifest: declared, files: {
      'config/tessavo.json': `${mine.slice(0, -1)} // edited\n}`, [OWN]: 'module', [`${OWN}#`]: 'stamp:mine' } },
    { [OWN]: /: the declared settings file config\/tessavo\.json is there but cannot be read as JSON \(line \d+, column \d+: [^)]+\), so the module cannot be checked against it$/ }],
    ['a module stamped for another app', { manifest: declared, files: ownStamped, stampOptions: { app: 'other-app' } },
      { [OWN]: /: built for the app other-app, not for the app app$/ }],
    ['a module stamped for another target', { manifest: declared, files: ownStamped,
      stampOptions: { forTarget: 'sunos-mips' } }, { [OWN]: new RegExp(`: built for sunos-mips, not for ${target}$`) }],
    // Full-length damage passes the header look; the stamp's digest does not.
    ...FULL_LENGTH.map((kind) => [`the module damaged after its build (${kind})`, {
      manifest: declared, files: { ...mineThere, [OWN]: kind, [`${OWN}#`]: 'stamp:mine' } },
    { [OWN]: /: not the file its digest was taken of: its SHA-256 differs/ }]),
  ];
  for (const [name, layout, expected] of cases) {
    await t.test(name, () => {
      const where = app(layout);
      expectLoad(where, load(where), expected);
    });
  }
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
    ['a build carrying someone\'s own values is passed over', { files: { [`pkg/${BUILT}`]: 'module',
      [`pkg/${BUILT}#`]: 'stamp:mine', [`pkg/${PREBUILT}`]: 'module' } }, `pkg/${PREBUILT}`],
    ['an app module left in the app\'s folder is never looked at', { files: { [OWN]: 'module', [`${OWN}#`]: 'stamp:mine',
      [`pkg/${PREBUILT}`]: 'module' } }, `pkg/${PREBUILT}`],
    ...FULL_LENGTH.map((kind) => [`a prebuilt file damaged at full length (${kind}) is refused`,
      { files: { [`pkg/${PREBUILT}`]: kind } },
      { [`pkg/${PREBUILT}`]: new RegExp(': not the file its digest was taken of: its '
        + `${require('node:zlib').crc32 ? 'CRC-32' : 'SHA-256'} differs .*the package ships its digest$`) }]),
    ['the same, digests without a CRC-32: by the SHA-256', { digests: 'sha256', files: { [`pkg/${PREBUILT}`]: 'zero-tail' } },
      { [`pkg/${PREBUILT}`]: /: not the file its digest was taken of: its SHA-256 differs .*the package ships its digest$/ }],
    ['the reason a build is passed over', { files: { [`pkg/${BUILT}`]: 'module', [`pkg/${BUILT}#`]: 'stamp:mine' } },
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
      const text = fs.readFileSync(entry, 'utf8');
      const changed = text.replace('return { expected: usable ? known : null, shipped: true };',
        'return { expected: null, shipped: true };');
      assert.notEqual(changed, text, 'the control did not find the digest check in index.js');
      fs.writeFileSync(entry, changed);
      fs.writeFileSync(path.join(where.pkg, 'lib', 'module-file.js'), 'module.exports = { moduleFileFault: () => null };\n');
      const env = { ...process.env };
      delete env.TESSAVO_ADDON_PATH;
      const r = runNode(['-e', `require(${JSON.stringify(entry)}); console.log('loaded')`],
        { cwd: where.dir, env, encoding: 'utf8' });
      assert.ok(r.status !== 0 && r.stdout === '', `the damaged file should end the process: ${r.status} ${r.stdout}`);
    });
});

test('TESSAVO_ADDON_PATH, import, a declaration that cannot be used', async (t) => {
  await t.test('TESSAVO_ADDON_PATH: the named file with a stamp for the app\'s values', () => {
    const where = app({ manifest: declared, files: { ...mineThere, [`pkg/${PREBUILT}`]: 'module' } });
    const file = path.join(tmp, `named-${n++}.node`);
    fs.writeFileSync(file, moduleBytes);
    const env = { TESSAVO_ADDON_PATH: file };
    const refused = load(where, { env });
    assert.equal(refused.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(refused));
    assert.match(refused.message, /\(named by TESSAVO_ADDON_PATH\): no stamp beside it/);
    fs.writeFileSync(stampPath(file), stampFor('mine'));
    assert.deepEqual(load(where, { env }), { loaded: [file] });
  });
  await t.test('TESSAVO_ADDON_PATH: a stamp beside the named file that is no stamp vouches for nothing', () => {
    // [the app, the code of the refusal]
    for (const [layout, code] of [[{ files: { [`pkg/${PREBUILT}`]: 'module' } }, 'ERR_TESSAVO_ADDON_LOAD'],
      [{ manifest: declared, files: { ...mineThere, [`pkg/${PREBUILT}`]: 'module' } }, 'ERR_TESSAVO_ADDON_NOT_BUILT']]) {
      const where = app(layout);
      const file = path.join(tmp, `named-${n++}.node`);
      fs.writeFileSync(file, moduleBytes);
      fs.writeFileSync(stampPath(file), '{ "stamp": 2, cut short');
      const got = load(where, { env: { TESSAVO_ADDON_PATH: file } });
      assert.equal(got.code, code, JSON.stringify(got));
      assert.match(got.message, /\(named by TESSAVO_ADDON_PATH\): (its stamp .* cannot be read or is not a stamp|no stamp beside it)/,
        got.message);
    }
  });
  await t.test('import: the same refusal', () => {
    const where = app({ manifest: declared, files: { ...mineThere, [`pkg/${PREBUILT}`]: 'module' } });
    const got = load(where, { esm: true });
    assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
    assert.match(got.message, /`npx tessavo-addon build`/);
  });
  for (const [name, entry] of [['not an object', 'config/tessavo.json'], ['no "builtin"', { file: 'x.json' }],
    ['an empty path', { builtin: '' }], ['a "modules" that is not a folder name', { builtin: 'a.json', modules: 3 }],
    ['a "modules" folder outside the app', { builtin: 'a.json', modules: '../elsewhere' }],
    ['a "modules" folder that is the app itself', { builtin: 'a.json', modules: '.' }]]) {
    await t.test(`a declaration that cannot be used: ${name}`, () => {
      const where = app({ manifest: { 'tessavo-addon': entry }, files: { [`pkg/${PREBUILT}`]: 'module' } });
      const got = load(where);
      assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
      assert.ok(got.message.startsWith(`tessavo-addon: the ${name.includes('modules') ? '"modules" of the ' : ''
      }"tessavo-addon" entry of ${path.join(where.dir, 'package.json')} must`), got.message);
      assert.match(got.message, /not taken: the app's declaration cannot be read/);
    });
  }
  await t.test('a modules folder that is a link, or inside one', { skip: noLinks }, () => {
    for (const [modules, link] of [[undefined, 'tessavo'], ['native/mods', 'native']]) {
      const where = app({ manifest: { 'tessavo-addon': { builtin: 'config/tessavo.json', modules } }, files: mineThere });
      const elsewhere = fs.mkdtempSync(path.join(tmp, 'elsewhere-'));
      fs.symlinkSync(elsewhere, path.join(where.dir, link), 'junction');
      const got = load(where);
      assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
      assert.ok(got.message.includes(`goes through the link ${path.join(where.dir, link)}: it must be a folder of the `
        + 'app itself'), got.message);
    }
  });
  // The control: the loader with the fallback put back (no declaration
  // looked up) takes the prebuilt file in an app with its own values.
  await t.test('control: a loader that does not look up the declaration takes the prebuilt file', () => {
    const where = app({ manifest: declared, files: { ...mineThere, [`pkg/${PREBUILT}`]: 'module' } });
    const entry = path.join(where.pkg, 'index.js');
    const text = fs.readFileSync(entry, 'utf8');
    const changed = text.replace('declaration = findDeclaration(__dirname, entryPlaces());', 'declaration = null;');
    assert.notEqual(changed, text, 'the control did not find the lookup in index.js');
    fs.writeFileSync(entry, changed);
    assert.deepEqual(load(where), { loaded: [path.join(where.pkg, PREBUILT)] });
  });
});

// A workspace: the root (declaring nothing) holds the package, hoisted to
// root/node_modules (npm, Yarn, Bun) or in pnpm's store, root/node_modules/.pnpm,
// linked from each member's node_modules; member a declares its own values
// and has its module built, member b depends on the package and declares
// nothing. With `otherCopy`, member a's node_modules holds a copy of its own.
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
  fs.writeFileSync(path.join(a, OWN), moduleBytes);
  fs.writeFileSync(stampPath(path.join(a, OWN)), stampFor('mine', { app: 'a' }));
  return { root: ws.dir, pkg: ws.pkg, a: members.a, b: members.b };
}


test('in a workspace, the entry script\'s member decides, wherever it is started from', async (t) => {
  for (const pnpm of [true, false]) {
    const kind = pnpm ? 'pnpm, the package in the store' : 'hoisted, the package in the root\'s node_modules';
    await t.test(kind, { skip: pnpm && noLinks }, () => {
      const ws = workspace({ pnpm });
      const own = path.join(ws.a.dir, OWN);
      const prebuilt = path.join(ws.pkg, PREBUILT);
      const run = (member, cwd) => load({ pkg: ws.pkg, dir: ws[member].dir }, { entry: 'index.js', cwd });
      // [whose entry script, started in, what loads]
      for (const [member, cwd, expected] of [
        ['a', ws.a.dir, own], ['a', ws.root, own], ['a', ws.b.dir, own],
        ['b', ws.b.dir, prebuilt], ['b', ws.a.dir, prebuilt],
      ]) {
        assert.deepEqual(run(member, cwd), { loaded: [expected] }, `${member}'s entry started in ${cwd}`);
      }
      // With no entry script (node -e), the folder it runs in counts.
      assert.deepEqual(load({ pkg: ws.pkg, dir: ws.a.dir }), { loaded: [own] });
      assert.deepEqual(load({ pkg: ws.pkg, dir: ws.b.dir }), { loaded: [prebuilt] });
    });
  }
  await t.test('a member that uses a copy of its own does not declare for the root\'s copy', () => {
    const ws = workspace({ otherCopy: true });
    const got = load({ pkg: ws.pkg, dir: ws.a.dir }, { entry: 'index.js' });
    assert.deepEqual(got, { loaded: [path.join(ws.pkg, PREBUILT)] });
  });
  await t.test('control: a loader that takes the current folder before the entry script gets it wrong', () => {
    const ws = workspace({ pnpm: canLink });
    const entry = path.join(ws.pkg, 'index.js');
    const text = fs.readFileSync(entry, 'utf8');
    const changed = text.replace('findDeclaration(__dirname, entryPlaces())',
      'findDeclaration(__dirname, [process.cwd(), ...entryPlaces()])');
    assert.notEqual(changed, text, 'the control did not find the lookup in index.js');
    fs.writeFileSync(entry, changed);
    const got = load({ pkg: ws.pkg, dir: ws.b.dir }, { entry: 'index.js', cwd: ws.a.dir });
    assert.deepEqual(got, { loaded: [path.join(ws.a.dir, OWN)] }, 'the control should hand b a\'s module');
  });
});
