'use strict';
// No message shows a piece of a settings file: the file holds the secrets in
// plain, and messages end up in terminals, CI logs and build logs. Settings
// files that are not JSON, and JSON files whose values are refused or warned
// about, go through every command that reads one: `tessavo-addon verify`,
// `tessavo-addon build` (from the file, from standard input with
// `--builtin -` and from TESSAVO_BUILTIN_JSON, in an app that declares its
// own values) and the sealing step that every build runs (tools/seal.js).
// Each command's whole output is searched for every 8-character piece of the
// file's values and for the fragments around each fault; a message about bad
// JSON names the line and column instead.
//
// The control: the message JSON.parse itself gives for the first file quotes
// the very fragment the search looks for.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, addonPath } = require('./support/addon');
const { otherValues } = require('./support/builtin-settings');

// The build's sealing step with `file` as the build's settings file.
const sealStep = (file, generated) => spawnSync(process.execPath,
  [path.join(root, 'tools', 'seal.js'), '--build', root, file, generated],
  { encoding: 'utf8', env: { ...process.env, TESSAVO_BUILTIN: '' } });
const here = `${process.platform}-${process.arch}`;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-settings-messages-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// Values no message has a reason to hold (no key's name in them).
const filler = (n) => crypto.randomBytes(n).toString('hex').slice(0, n);
const values = {
  ...otherValues(),
  playConstant: `SECRETP LAY-pppp${filler(54)}`,
  scoreConstant: `SECRETSCORE-${filler(56)}`,
  chatroomConstant: `SECRETROOM-${filler(60)}`,
  xdConstant: 'SECRETXD-x-7h1s-f1l3-0nly-zzzzzz',
};
const good = JSON.stringify(values, null, 2);
const swap = (key, to) => good.replace(JSON.stringify(values[key]), to);

// [what, file text, fragments the faults put next to each other]
const MALFORMED = [
  ['a value without its opening quote', swap('playConstant', `${values.playConstant}"`), ['SECRETP LA', ': SECRETP']],
  ['cut short inside a value', good.slice(0, good.indexOf('-pppp') + 5), ['SECRETP LAY-pppp']],
  ['a line break inside a value', swap('xdConstant', '"SECRETXD-x-7h1s\n-f1l3-0nly-zzzzzz"'), ['7h1s\n-f1l', '-f1l3-0nly']],
  ['text after the object', `${good}\nSECRETTAIL-after-the-object`, ['SECRETTAIL', '}\nSECRET']],
  ['a comma missing between two values', good.replace(`",\n  "scoreConstant"`, `"\n  "scoreConstant"`),
    ['"\n  "scoreCo']],
  ['a bare word for a value', swap('xdConstant', 'SECRETBARE_word_value'), ['SECRETBARE', 'BARE_word']],
];
// JSON the sealing tool and verify refuse or warn about.
const REFUSED = [
  ['a seed in lowercase', swap('cipherSeed', JSON.stringify(values.cipherSeed.toLowerCase()))],
  ['an xd constant too short', swap('xdConstant', '"SECRETXD-short-one"')],
  ['offsets in the wrong order', good.replace(/"signKeyOffsets": \[[^\]]*\]/, '"signKeyOffsets": [93, 38]')],
  ['an offset too large', good.replace(/"signKeyOffsets": \[[^\]]*\]/, '"signKeyOffsets": [3, 987654321]')],
  ['two equal constants (a warning)', swap('scoreConstant', JSON.stringify(values.playConstant))],
];

// Every piece of 8 characters of each value (of the key, its base64 lines).
const pieces = (text) => Array.from({ length: Math.max(0, text.length - 7) }, (_, i) => text.slice(i, i + 8));
const SECRETS = [...new Set([
  ...Object.values(values).filter((v) => typeof v === 'string')
    .flatMap((v) => v.split('\n').filter((line) => !line.startsWith('-----')).flatMap(pieces)),
  'SECRETXD-short-one', ...pieces('SECRETBARE_word_value'), ...pieces('SECRETTAIL-after-the-object'), '987654321',
])];

function leaks(output, fragments) {
  return [...SECRETS, ...fragments].filter((s) => output.includes(s));
}

let files = 0;
function write(text) {
  const file = path.join(tmp, `settings-${files++}.json`);
  fs.writeFileSync(file, text);
  return file;
}

const cli = (args, { cwd = tmp, input, env = {} } = {}) => spawnSync(process.execPath,
  [path.join(cwd === tmp ? root : pkg, 'bin', 'tessavo.js'), ...args],
  { cwd, input, encoding: 'utf8', env: { ...process.env, ...env } });

// An app that declares its own values, with a copy of this package's scripts
// in its node_modules whose prebuilt file for this machine is the module
// under test, so that build makes its module from it with no compiler.
const app = path.join(tmp, 'app');
const pkg = path.join(app, 'node_modules', 'tessavo-addon');
fs.mkdirSync(path.join(pkg, 'prebuilds', here), { recursive: true });
fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', dependencies: { 'tessavo-addon': '*' },
  'tessavo-addon': { builtin: 'config/tessavo.json' } }));
for (const f of ['bin', 'lib', 'config']) fs.cpSync(path.join(root, f), path.join(pkg, f), { recursive: true });
for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(pkg, f));
fs.copyFileSync(addonPath, path.join(pkg, 'prebuilds', here, 'tessavo-addon.node'));

// `tessavo-addon build` of the settings in `file` read three ways: the file
// named, standard input, the variable.
const builds = (file) => {
  const text = fs.readFileSync(file, 'utf8');
  const quiet = { TESSAVO_BUILTIN: '', TESSAVO_BUILTIN_JSON: '', TESSAVO_ADDON_PATH: '' };
  return [
    ['build', cli(['build', '--builtin', file], { cwd: app, env: quiet })],
    ['build --builtin -', cli(['build', '--builtin', '-'], { cwd: app, input: text, env: quiet })],
    ['build with TESSAVO_BUILTIN_JSON', cli(['build'], { cwd: app, env: { ...quiet, TESSAVO_BUILTIN_JSON: text } })],
  ];
};

test('control: JSON.parse\'s own message quotes the fragment the search looks for', () => {
  let message = '';
  try {
    JSON.parse(MALFORMED[0][1]);
  } catch (err) {
    message = err.message;
  }
  assert.notDeepEqual(leaks(message, MALFORMED[0][2]), [], `the search finds nothing in ${JSON.stringify(message)}`);
});

test('a settings file that is not JSON: every command names the line and column, and shows no piece of it',
  async (t) => {
    for (const [what, text, fragments] of MALFORMED) {
      await t.test(what, () => {
        const file = write(text);
        const runs = [['verify', cli(['verify', '--builtin', file])], ...builds(file)];
        runs.push(['the sealing step', sealStep(file, path.join(tmp, 'never'))]);
        for (const [command, r] of runs) {
          const output = `${r.stdout}${r.stderr}`;
          assert.notEqual(r.status, 0, `${command}: ${output}`);
          assert.match(output, /line \d+, column \d+: /, `${command}: ${output}`);
          assert.deepEqual(leaks(output, fragments), [], `${command} shows a piece of the file: ${output}`);
        }
      });
    }
  });

test('a settings file whose values are refused or warned about: no message shows a value', async (t) => {
    for (const [what, text] of REFUSED) {
      await t.test(what, () => {
        const file = write(text);
        const sealed = sealStep(file, path.join(tmp, `sealed-${files}`));
        const verified = cli(['verify', '--builtin', file]);
        for (const [command, r] of [['the sealing step', sealed], ['verify', verified], ...builds(file)]) {
          const output = `${r.stdout}${r.stderr}`;
          assert.ok(output.trim(), `${command} said nothing`);
          if (command.startsWith('build')) assert.match(output, /builtin settings: /, `${command}: ${output}`);
          assert.deepEqual(leaks(output, []), [], `${command} shows a value: ${output}`);
        }
        assert.match(sealed.stderr, /^builtin settings: /m, sealed.stderr);
      });
    }
  });
