'use strict';
// The loader in an app that declares its own built-in values: app folders
// with the package entry and a module file laid out as each package manager
// and an app shell lay them out, the declaration in the app's package.json,
// and the stamp beside the module made for one settings file or another.
// The module file itself is the one under test (its values do not matter:
// the loader goes by the stamp), so each case shows only what the loader
// takes or refuses, and why. Each load runs in a child process of its own.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { root, addonPath, runNode } = require('./support/addon');
const { makeStamp, stampPath } = require('../../lib/app-values');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-declared-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const target = `${process.platform}-${process.arch}`;
const BUILT = path.join('build', 'Release', 'tessavo-addon.node');
const PREBUILT = path.join('prebuilds', target, 'tessavo-addon.node');
const defaults = fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8');
// Settings files of the right shape for the digest; the module never reads them.
const mine = JSON.stringify({ ...JSON.parse(defaults), playConstant: 'mine'.repeat(17) });
const other = JSON.stringify({ ...JSON.parse(defaults), playConstant: 'other'.repeat(14) });

const LAYOUTS = {
  npm: ['node_modules', 'tessavo-addon'],
  pnpm: ['node_modules', '.pnpm', 'tessavo-addon@1.0.0', 'node_modules', 'tessavo-addon'],
  nested: ['node_modules', 'some-library', 'node_modules', 'tessavo-addon'],
};

let n = 0;
// An app folder (inside the folders `within`): its package.json
// (`manifest`), its settings files, and the package at `layout` with the
// files `files` names: 'module', or a stamp 'stamp:TEXT:NAMED' beside the
// module file the key names less its trailing "#", for the settings text TEXT
// as the app names NAMED.
function app({ layout = LAYOUTS.npm, manifest, settings = {}, files = {}, within = [] }) {
  const dir = path.join(tmp, `app-${n++}`, ...within);
  const pkg = path.join(dir, ...layout);
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', ...manifest }));
  for (const [rel, text] of Object.entries(settings)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
  fs.cpSync(path.join(root, 'lib'), path.join(pkg, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(pkg, 'config'));
  fs.writeFileSync(path.join(pkg, 'config', 'builtin.json'), defaults);
  for (const [rel, what] of Object.entries(files)) {
    const file = path.join(pkg, rel.replace(/#$/, ''));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (what === 'module') fs.copyFileSync(addonPath, file);
  }
  for (const [rel, what] of Object.entries(files)) {
    if (!what.startsWith('stamp:')) continue;
    const [, text, named] = what.split(':');
    const source = path.join(tmp, `settings-${n++}.json`);
    fs.writeFileSync(source, { mine, other, defaults }[text]);
    fs.writeFileSync(stampPath(path.join(pkg, rel.replace(/#$/, ''))), JSON.stringify(makeStamp(source, named)));
  }
  return { dir, pkg };
}

// Loads the package entry in `pkg` from the app folder (as CommonJS or
// through import): the module file it took, or the error.
function load({ pkg, dir }, { esm = false, env = {}, cwd = dir } = {}) {
  const entry = path.join(pkg, 'index.js');
  const report = `const report = (e) => console.log(JSON.stringify({ code: e.code, message: e.message }));
    const loaded = () => Object.keys(require.cache).filter((f) => f.endsWith('.node'));`;
  const code = esm
    ? `import { createRequire } from 'node:module'; const require = createRequire(import.meta.url); ${report}
       import(${JSON.stringify(pathToFileURL(path.join(pkg, 'index.mjs')).href)})
         .then(() => console.log(JSON.stringify({ loaded: loaded() })), report);`
    : `${report} try { require(${JSON.stringify(entry)}); console.log(JSON.stringify({ loaded: loaded() })); }
       catch (e) { report(e); }`;
  // The ES module probe runs as a file: not every host takes module text through -e.
  const probe = path.join(dir, `probe-${n++}.mjs`);
  if (esm) {
    fs.copyFileSync(path.join(root, 'index.mjs'), path.join(pkg, 'index.mjs'));
    fs.writeFileSync(probe, code);
  }
  const childEnv = { ...process.env, ...env };
  if (!('TESSAVO_ADDON_PATH' in env)) delete childEnv.TESSAVO_ADDON_PATH;
  const r = runNode(esm ? [probe] : ['-e', code], { cwd, env: childEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, `the child failed: ${r.stdout}${r.stderr}`);
  return JSON.parse(r.stdout);
}

const declared = { 'tessavo-addon': { builtin: 'config/tessavo.json' } };
const mineThere = { 'config/tessavo.json': mine };

test('an app with its own values gets a module built from them, or the error naming them and npx tessavo-addon build',
  async (t) => {
    const cases = [
      // [name, app, file expected to load (relative to the package) or the reasons of the refusal, by file]
      ['a module stamped for the declared file', { manifest: declared, settings: mineThere,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:mine:config/tessavo.json' } }, BUILT],
      ['the same under pnpm\'s layout', { layout: LAYOUTS.pnpm, manifest: declared, settings: mineThere,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:mine:config/tessavo.json' } }, BUILT],
      ['the same for a package a library depends on', { layout: LAYOUTS.nested, manifest: declared,
        settings: mineThere, files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:mine:config/tessavo.json' } }, BUILT],
      ['the same in an app shell\'s app folder', { within: ['resources', 'app'], manifest: declared, settings: mineThere,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:mine:config/tessavo.json' } }, BUILT],
      ['the declared file holds the defaults themselves', { manifest: declared,
        settings: { 'config/tessavo.json': defaults },
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:defaults:config/tessavo.json' } }, BUILT],
      ['a shipped app: no settings file, the stamp names the declared one', { manifest: declared,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:mine:config/tessavo.json' } }, BUILT],
      ['only the prebuilt file', { manifest: declared, settings: mineThere, files: { [PREBUILT]: 'module' } },
        { [BUILT]: /: no such file$/, [PREBUILT]: /: not taken: a prebuilt file carries the default values$/ }],
      ['a module without a stamp', { manifest: declared, settings: mineThere,
        files: { [BUILT]: 'module', [PREBUILT]: 'module' } },
      { [BUILT]: /: no record of the settings file it was built from/, [PREBUILT]: /: not taken/ }],
      ['a module built from the defaults', { manifest: declared, settings: mineThere,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:defaults:config/tessavo.json', [PREBUILT]: 'module' } },
      { [BUILT]: /: built from the package's default values$/, [PREBUILT]: /: not taken/ }],
      ['a module built from the defaults, in a shipped app', { manifest: declared,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:defaults:config/tessavo.json' } },
      { [BUILT]: /: built from the package's default values$/ }],
      ['a module built from other values (or before an edit)', { manifest: declared, settings: mineThere,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:other:config/tessavo.json' } },
      { [BUILT]: /: built from other values than config\/tessavo\.json holds now \(sealed from config\/tessavo\.json\)$/ }],
      ['a shipped app, the stamp naming another file', { manifest: declared,
        files: { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:other:config/other.json' } },
      { [BUILT]: /: built from config\/other\.json, not from config\/tessavo\.json$/ }],
    ];
    for (const [name, layout, expected] of cases) {
      await t.test(name, () => {
        const where = app(layout);
        const got = load(where);
        if (typeof expected === 'string') {
          assert.deepEqual(got, { loaded: [path.join(where.pkg, expected)] });
          return;
        }
        assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
        const lines = got.message.split('\n');
        assert.equal(lines[0], `tessavo-addon: the app declares its own built-in values (config/tessavo.json, in ${
          path.join(where.dir, 'package.json')}), but no module built from them loads. Tried:`, got.message);
        assert.equal(lines.at(-1), 'Run `npx tessavo-addon build` in the app\'s folder to build the module with them.');
        for (const [rel, reason] of Object.entries(expected)) {
          const line = lines.find((l) => l.startsWith(`  ${path.join(where.pkg, rel)} (`));
          assert.ok(line, `the message should name ${rel}: ${got.message}`);
          assert.match(line, reason, got.message);
        }
      });
    }
  });

test('TESSAVO_ADDON_PATH, import, a declaration that cannot be used, and an app that declares nothing', async (t) => {
  const stamped = { [BUILT]: 'module', [PREBUILT]: 'module' };
  await t.test('TESSAVO_ADDON_PATH: the named file with a stamp for the declared values', () => {
    const where = app({ manifest: declared, settings: mineThere, files: stamped });
    const file = path.join(tmp, `named-${n++}.node`);
    fs.copyFileSync(addonPath, file);
    const env = { TESSAVO_ADDON_PATH: file };
    const refused = load(where, { env });
    assert.equal(refused.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(refused));
    assert.match(refused.message, /\(named by TESSAVO_ADDON_PATH\): no record of the settings file/);
    const source = path.join(where.dir, 'config', 'tessavo.json');
    fs.writeFileSync(stampPath(file), JSON.stringify(makeStamp(source, 'config/tessavo.json')));
    assert.deepEqual(load(where, { env }), { loaded: [file] });
  });
  await t.test('import: the same refusal', () => {
    const where = app({ manifest: declared, settings: mineThere, files: { [PREBUILT]: 'module' } });
    const got = load(where, { esm: true });
    assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
    assert.match(got.message, /`npx tessavo-addon build`/);
  });
  for (const [name, entry] of [['not an object', 'config/tessavo.json'], ['no "builtin"', { file: 'x.json' }],
    ['an empty path', { builtin: '' }]]) {
    await t.test(`a declaration that cannot be used: ${name}`, () => {
      const where = app({ manifest: { 'tessavo-addon': entry }, settings: mineThere, files: { [PREBUILT]: 'module' } });
      const got = load(where);
      assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
      assert.ok(got.message.startsWith(`tessavo-addon: the "tessavo-addon" entry of ${path.join(where.dir, 'package.json')
      } must be an object whose "builtin" names the settings file`), got.message);
      assert.match(got.message, /not taken: the app's declaration cannot be read/);
    });
  }
  await t.test('an app that declares nothing: the prebuilt file, as ever', () => {
    const where = app({ manifest: {}, files: { [PREBUILT]: 'module' } });
    assert.deepEqual(load(where), { loaded: [path.join(where.pkg, PREBUILT)] });
  });
  // The control: the loader with the fallback put back (no declaration
  // looked up) takes the prebuilt file in an app with its own values.
  await t.test('control: a loader that does not look up the declaration takes the prebuilt file', () => {
    const where = app({ manifest: declared, settings: mineThere, files: { [PREBUILT]: 'module' } });
    withoutLookup(where.pkg);
    assert.deepEqual(load(where), { loaded: [path.join(where.pkg, PREBUILT)] });
  });
});

// The package entry in `pkg` with the declaration no longer looked up.
function withoutLookup(pkg) {
  const entry = path.join(pkg, 'index.js');
  const text = fs.readFileSync(entry, 'utf8');
  const changed = text.replace('declaration = findDeclaration(__dirname, entryPlaces());', 'declaration = null;');
  assert.notEqual(changed, text, 'the control did not find the lookup in index.js');
  fs.writeFileSync(entry, changed);
}

// A workspace: the root (its package.json declaring nothing, or `rootManifest`)
// holds the package, hoisted to root/node_modules (npm, Yarn, Bun) or in
// pnpm's store, root/node_modules/.pnpm, linked from the member's own
// node_modules; the member app apps/x declares its own values. With
// `otherCopy`, the member's node_modules holds a copy of its own instead.
function workspace({ pnpm = false, rootManifest = {}, member = declared, files = {}, otherCopy = false }) {
  const root = app({ layout: pnpm ? LAYOUTS.pnpm : LAYOUTS.npm, manifest: { private: true, ...rootManifest }, files });
  const dir = path.join(root.dir, 'apps', 'x');
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'x', ...member }));
  fs.writeFileSync(path.join(dir, 'config', 'tessavo.json'), mine);
  const link = path.join(dir, 'node_modules', 'tessavo-addon');
  if (pnpm || otherCopy) fs.mkdirSync(path.dirname(link), { recursive: true });
  if (otherCopy) fs.cpSync(root.pkg, link, { recursive: true });
  else if (pnpm) fs.symlinkSync(root.pkg, link, 'junction');
  return { dir, pkg: root.pkg, root: root.dir };
}

// pnpm links a member's node_modules/tessavo-addon to its store: wine makes
// no such link (a directory junction), so there the cases below that need
// none take the hoisted layout, and the store's own two are skipped.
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

test('in a workspace, the member app that uses the package declares its values', async (t) => {
  const stamped = { [BUILT]: 'module', [`${BUILT}#`]: 'stamp:mine:config/tessavo.json', [PREBUILT]: 'module' };
  const prebuiltOnly = { [PREBUILT]: 'module' };
  const refusedFor = (where, got) => {
    assert.equal(got.code, 'ERR_TESSAVO_ADDON_NOT_BUILT', JSON.stringify(got));
    assert.ok(got.message.startsWith(`tessavo-addon: the app declares its own built-in values (config/tessavo.json, in ${
      path.join(where.dir, 'package.json')})`), got.message);
    assert.match(got.message, /prebuilt for .*: not taken: a prebuilt file carries the default values/);
  };
  for (const pnpm of [true, false]) {
    const kind = pnpm ? 'pnpm, the package in the store' : 'hoisted, the package in the root\'s node_modules';
    const skip = pnpm && noLinks;
    await t.test(`${kind}: the module stamped for the member's file`, { skip }, () => {
      const where = workspace({ pnpm, files: stamped });
      assert.deepEqual(load(where), { loaded: [path.join(where.pkg, BUILT)] });
    });
    await t.test(`${kind}: only the prebuilt file, loaded from the member's folder`, { skip }, () => {
      const where = workspace({ pnpm, files: prebuiltOnly });
      refusedFor(where, load(where));
    });
  }
  await t.test('the member\'s entry script started from the workspace root', () => {
    const where = workspace({ pnpm: canLink, files: prebuiltOnly });
    refusedFor(where, load(where, { esm: true, cwd: where.root }));
  });
  await t.test('the member declares, and so does the root: the member\'s file holds', () => {
    const where = workspace({ pnpm: canLink, rootManifest: { 'tessavo-addon': { builtin: 'config/root.json' } },
      files: prebuiltOnly });
    refusedFor(where, load(where));
  });
  await t.test('a member that uses a copy of its own does not declare for the root\'s copy', () => {
    const where = workspace({ otherCopy: true, files: prebuiltOnly });
    assert.deepEqual(load(where), { loaded: [path.join(where.pkg, PREBUILT)] });
  });
  await t.test('control: without the member\'s lookup the prebuilt file with the defaults is taken', () => {
    const where = workspace({ pnpm: canLink, files: prebuiltOnly });
    const entry = path.join(where.pkg, 'index.js');
    const text = fs.readFileSync(entry, 'utf8');
    const changed = text.replace('findDeclaration(__dirname, entryPlaces())', 'findDeclaration(__dirname)');
    assert.notEqual(changed, text, 'the control did not find the lookup in index.js');
    fs.writeFileSync(entry, changed);
    assert.deepEqual(load(where), { loaded: [path.join(where.pkg, PREBUILT)] });
  });
});
