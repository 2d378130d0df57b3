'use strict';
// The tessavo-addon command: each command's output against the module's own
// results, the help texts and the version, and how bad input and a module
// that cannot be loaded end (one line on standard error, status 2, nothing on
// standard output).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonPath, load, runNode } = require('./support/addon');

const bin = path.join(root, 'bin', 'tessavo.js');
const addon = load();
const SEED = '0123456789ABCDEF0123456789ABCDEF';
const COMMANDS = ['md5', 'sign', 'chatroom', 'signkey', 'xd', 'encrypt', 'decrypt', 'pk', 'type', 'verify', 'help'];

function tessavo(args, { input, env = {}, cwd = root } = {}) {
  const r = runNode([bin, ...args], {
    cwd,
    env: { ...process.env, TESSAVO_ADDON_PATH: addonPath, ...env },
    input: input === undefined ? '' : input,
    encoding: 'utf8',
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr, error: r.error };
}

const shown = (args, r) => `tessavo-addon ${args.map((a) => JSON.stringify(a)).join(' ')} gave status ${r.status}`
  + ` (signal ${r.signal})${r.error ? `, not started: ${r.error.message}` : ''}`
  + `\nstdout: ${JSON.stringify(r.stdout)}\nstderr: ${JSON.stringify(r.stderr)}`;

// The 16 report lines of `test` for a value with the named rows at 1.
const LABELS = ['array', 'arraybuffer', 'boolean', 'buffer', 'dataview', 'empty', 'external', 'function', 'null',
  'number', 'object', 'promise', 'string', 'symbol', 'typedarray', 'undefined'];
const report = (...ones) => LABELS.map((l) => `${l}: ${ones.includes(l) ? 1 : 0}\n`).join('');

test('bin/tessavo.js is an executable node script named by package.json "bin"', () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.deepEqual(pkg.bin, { 'tessavo-addon': 'bin/tessavo.js' });
  assert.match(fs.readFileSync(bin, 'utf8'), /^#!\/usr\/bin\/env node\n/, 'the script should start with a shebang');
  // Windows files have no execute bit (npm starts the script through a shim there).
  if (process.platform !== 'win32') assert.ok(fs.statSync(bin).mode & 0o111, 'the script should be executable');
});

test('commands print the module\'s results, one line each', async (t) => {
  const cipher = addon.testRC6Encrypt('héllo wörld', SEED);
  const cases = [
    [['md5', 'hello'], '5d41402abc4b2a76b9719d911017c592'],
    [['md5', 'héllo'], addon.md5('héllo')],
    [['md5', ''], addon.md5('')],
    [['md5', '--', '-x'], addon.md5('-x')],
    [['sign', 'play', '{"b":2,"a":1}'], addon.getPlaySignature({ a: 1, b: 2 })],
    [['sign', 'score', '{"b":2,"a":1}'], addon.getScoreSignature({ a: 1, b: 2 })],
    [['sign', 'play', '["x","Y"]'], addon.getPlaySignature(['x', 'Y'])],
    [['sign', 'play', '{"n":null,"t":true,"v":1.5,"o":{}}'],
      addon.getPlaySignature({ n: null, t: true, v: 1.5, o: {} })],
    [['sign', 'score'], addon.getScoreSignature({ k: 'v' }), '{"k": "v"}\n'],
    [['sign', 'play', '-'], addon.getPlaySignature({ k: 'v' }), '{"k": "v"}'],
    [['chatroom', 'a', 'b', 'c', 'd'], addon.getChatroomSignKey('a', 'b', 'c', 'd')],
    [['chatroom', 'd', 'c', 'b', 'a'], addon.getChatroomSignKey('d', 'c', 'b', 'a')],
    [['signkey', 'AAECAwQFBgcICQ=='], JSON.stringify(addon.getSignKey('AAECAwQFBgcICQ=='))],
    [['xd', '12', 'second'], addon.getXD('12', 'second')],
    [['xd', 'second', '12'], addon.getXD('second', '12')],
    [['encrypt', 'a', '--seed', SEED], 'exNIhOLwF0TygCwt70A00A=='],
    [['encrypt', '--seed', SEED, 'héllo wörld'], cipher],
    [['decrypt', cipher, '--seed', SEED], 'héllo wörld'],
    [['decrypt', `--seed=${SEED}`, 'exNIhOLwF0TygCwt70A00A=='], 'a'],
    [['pk'], addon.getPK()],
  ];
  for (const [args, expected, input] of cases) {
    await t.test(args.join(' '), () => {
      const r = tessavo(args, { input });
      assert.equal(r.status, 0, shown(args, r));
      assert.equal(r.stdout, `${expected}\n`, shown(args, r));
      assert.equal(r.stderr, '', shown(args, r));
    });
  }
});

test('type prints the 16 report lines for the JSON value', async (t) => {
  const cases = [
    ['[1]', report('array', 'object')],
    ['{"a":1}', report('object')],
    ['null', report('null')],
    ['"text"', report('string')],
    ['false', report('boolean')],
    ['1.5', report('number')],
  ];
  for (const [json, expected] of cases) {
    await t.test(json, () => {
      const r = tessavo(['type', json]);
      assert.equal(r.status, 0, shown(['type', json], r));
      assert.equal(r.stdout, expected, shown(['type', json], r));
    });
  }
});

test('--version prints the package\'s version; a bare tessavo-addon prints the usage to standard error, status 2', () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const v = tessavo(['--version']);
  assert.equal(v.status, 0, shown(['--version'], v));
  assert.equal(v.stdout, `${pkg.version}\n`, shown(['--version'], v));
  assert.equal(v.stderr, '', shown(['--version'], v));

  const help = tessavo(['--help']);
  const bare = tessavo([]);
  assert.equal(bare.status, 2, shown([], bare));
  assert.equal(bare.stdout, '', shown([], bare));
  assert.equal(bare.stderr, help.stdout, 'a bare tessavo-addon should print the usage that --help prints');
  assert.match(help.stdout, /^Usage: tessavo-addon COMMAND/, shown(['--help'], help));
  assert.match(help.stdout, /tessavo-addon --version/, '--help should name --version');
  // Only the package's own name resolves to this package under npx; the usage never names another.
  assert.doesNotMatch(help.stdout, /\btessavo(?!-addon)\b/, 'the usage should name the command tessavo-addon');
});

test('help: --help lists every command; help CMD and CMD --help print that command\'s usage', async (t) => {
  const general = tessavo(['--help']);
  assert.equal(general.status, 0, shown(['--help'], general));
  for (const name of COMMANDS) {
    assert.match(general.stdout, new RegExp(`^  tessavo-addon ${name}\\b`, 'm'), `--help should list ${name}`);
  }
  assert.deepEqual(tessavo(['help']).stdout, general.stdout, '"tessavo-addon help" should print the same list');

  for (const name of COMMANDS) {
    await t.test(name, () => {
      const viaHelp = tessavo(['help', name]);
      const viaFlag = tessavo([name, '--help']);
      assert.equal(viaHelp.status, 0, shown(['help', name], viaHelp));
      assert.equal(viaFlag.status, 0, shown([name, '--help'], viaFlag));
      assert.match(viaHelp.stdout, new RegExp(`^Usage: tessavo-addon ${name}\\b`), shown(['help', name], viaHelp));
      assert.ok(viaHelp.stdout.endsWith('\n'), shown(['help', name], viaHelp));
      assert.equal(viaFlag.stdout, viaHelp.stdout, `"${name} --help" and "help ${name}" should agree`);
    });
  }
});

test('bad input ends with one line "tessavo-addon: ..." on standard error and status 2', async (t) => {
  const cases = [
    [['--version', 'md5'], /--version takes nothing else/],
    [['--version', '--help'], /--version takes nothing else/],
    [['nope'], /unknown command "nope"/],
    [['help', 'nope'], /unknown command "nope"/],
    [['nope', '--help'], /unknown command "nope"/],
    [['md5'], /md5 needs 1 argument, got 0/],
    [['md5', 'a', 'b'], /md5 takes 1 argument, got 2/],
    [['md5', '-x'], /^unknown option "-x"; put "--" before an argument that begins with "-" \(see 'tessavo-addon --help'\)$/],
    [['-v'], /^unknown option "-v"; the version is --version \(see 'tessavo-addon --help'\)$/],
    [['md5', '--seed', SEED, 'a'], /md5 does not take --seed/],
    [['chatroom', 'a', 'b', 'c'], /chatroom needs 4 arguments, got 3/],
    [['chatroom', 'a', 'b', 'c', 'd', 'e'], /chatroom takes 4 arguments, got 5/],
    [['xd', 'a'], /xd needs 2 arguments, got 1/],
    [['pk', 'x'], /pk takes 0 arguments, got 1/],
    [['sign'], /sign needs at least 1 argument, got 0/],
    [['sign', 'play', '{}', 'x'], /sign takes at most 2 arguments, got 3/],
    [['sign', 'both', '{}'], /"play" or "score"/],
    [['sign', 'play', '{"a":'], /not valid JSON/],
    [['sign', 'play'], /not valid JSON/, ''],
    [['sign', 'play', '5'], /must be an object or an array, not number/],
    [['sign', 'play', 'null'], /must be an object or an array, not null/],
    [['type', 'undefined'], /not valid JSON/],
    [['type'], /type needs 1 argument/],
    [['signkey', 'AA'], /^Sign key is too short$/],
    [['encrypt', 'a'], /encrypt needs --seed SEED/],
    [['encrypt', 'a', '--seed'], /--seed/],
    [['encrypt', '', '--seed', SEED], /^Input or Seed can't be null$/],
    [['decrypt', 'AAAA', '--seed', SEED], /^RC6: decrypt str is illegal$/],
  ];
  for (const [args, message, input] of cases) {
    await t.test(args.join(' ') || '(no arguments)', () => {
      const r = tessavo(args, { input });
      assert.equal(r.status, 2, shown(args, r));
      assert.equal(r.stdout, '', shown(args, r));
      const m = /^tessavo-addon: (.*)\n$/.exec(r.stderr);
      assert.ok(m, `standard error should be one line "tessavo-addon: ...": ${shown(args, r)}`);
      assert.match(m[1], message, shown(args, r));
    });
  }
});

// The module's own "Seed is illegal", then the line the command line adds:
// the length a seed needs and the one given, in UTF-8 bytes.
test('a refused seed: the module\'s message, then a second line with the bytes needed and given', () => {
  const cases = [
    ['encrypt', 'a', 'short', 5],
    ['decrypt', 'qtBhVAImKAewdK6N0SjR2g==', `${SEED}X`, 33],
    ['encrypt', 'a', `${SEED.slice(1)}\u00e9`, 33],
  ];
  for (const [command, text, seed, given] of cases) {
    const args = [command, text, '--seed', seed];
    const r = tessavo(args);
    assert.equal(r.status, 2, shown(args, r));
    assert.equal(r.stdout, '', shown(args, r));
    assert.equal(r.stderr, `tessavo-addon: Seed is illegal\n  a seed is 32 bytes of UTF-8; this one is ${given}\n`,
      shown(args, r));
  }
});

// A valid call of every command that loads the module.
const CALLS = {
  md5: ['a'],
  sign: ['play', '{"a":1}'],
  chatroom: ['a', 'b', 'c', 'd'],
  signkey: ['AAECAwQFBgcICQ=='],
  xd: ['a', 'b'],
  encrypt: ['a', '--seed', SEED],
  decrypt: ['exNIhOLwF0TygCwt70A00A==', '--seed', SEED],
  pk: [],
  type: ['1'],
  verify: ['--builtin', path.join(root, 'config', 'builtin.json')],
};
const NO_MODULE = ['help'];

test('a module that cannot be loaded ends every command with one line and status 2; help still works', async (t) => {
  assert.deepEqual(COMMANDS.filter((c) => !CALLS[c] && !NO_MODULE.includes(c)), [], 'every command has a call here');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fixture = (name, text) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    return file;
  };
  // What TESSAVO_ADDON_PATH names, and what the one line must say.
  const modules = [
    ['a missing file', path.join(dir, 'no-such-dir', 'tessavo-addon.node'), /could not load the native module .*no-such-dir/],
    ['a file that is not a module', fixture('text.node', 'not a module\n'), /could not load the native module .*text\.node/],
    // Scripts are refused before anything runs them, whatever they would do.
    ['a script', fixture('empty.js', 'module.exports = {};\n'),
      /could not load the native module .*empty\.js \(named by TESSAVO_ADDON_PATH\): not a module file/],
    ['a script whose members throw a number', fixture('throws.js',
      'module.exports = new Proxy({}, { get() { throw 42; } });\n'), /throws\.js \(named by TESSAVO_ADDON_PATH\): not a module file/],
  ];
  // Every command over the first; every broken module over md5 and verify,
  // the two ways a command loads the module.
  const runs = [
    ...Object.keys(CALLS).map((command) => [modules[0], command]),
    ...modules.slice(1).flatMap((m) => [[m, 'md5'], [m, 'verify']]),
  ];
  for (const [[what, file, message], command] of runs) {
    const args = [command, ...CALLS[command]];
    await t.test(`${what}: ${command}`, () => {
      const r = tessavo(args, { env: { TESSAVO_ADDON_PATH: file } });
      assert.equal(r.status, 2, shown(args, r));
      assert.equal(r.stdout, '', shown(args, r));
      const m = /^tessavo-addon: (.*)\n$/.exec(r.stderr);
      assert.ok(m, `one line "tessavo-addon: ..." expected: ${shown(args, r)}`);
      assert.match(m[1], message, shown(args, r));
      assert.doesNotMatch(m[1], /tessavo-addon: /, `the prefix once: ${shown(args, r)}`);
    });
  }
  // An app that declares its own values and has no module: the entry's own
  // error, with its prefix once, from both ways of loading.
  const app = path.join(dir, 'app');
  fs.mkdirSync(path.join(app, 'node_modules'), { recursive: true });
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', dependencies: { 'tessavo-addon': '*' },
    'tessavo-addon': { builtin: 'config/tessavo.json' } }));
  // (The app's dependency is this package, by a link, which wine cannot make.)
  let linked = true;
  try {
    fs.symlinkSync(root, path.join(app, 'node_modules', 'tessavo-addon'), 'junction');
  } catch {
    linked = false;
  }
  for (const command of ['md5', 'verify']) {
    await t.test(`an app's module not built: ${command}`,
      { skip: !linked && 'this system makes no directory links (wine has no junctions)' }, () => {
      const args = [command, ...CALLS[command]];
      const r = tessavo(args, { cwd: app, env: { TESSAVO_ADDON_PATH: '' } });
      assert.equal(r.status, 2, shown(args, r));
      assert.match(r.stderr, /^tessavo-addon: the app declares its own built-in values \(config\/tessavo\.json, in [^\n]*`npx tessavo-addon build --target [\w-]+`[^\n]*\n$/,
        shown(args, r));
      assert.doesNotMatch(r.stderr, /could not load the package|tessavo-addon: .*tessavo-addon: /, shown(args, r));
    });
  }
  for (const [, file] of modules) {
    const help = tessavo(['help', 'md5'], { env: { TESSAVO_ADDON_PATH: file } });
    assert.equal(help.status, 0, shown(['help', 'md5'], help));
  }
});
