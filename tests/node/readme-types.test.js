'use strict';
// The README's TypeScript snippets as a new app writes them, under the
// TypeScript most teams use, 5 (the package's own dev dependency), and under
// TypeScript 7 (from npm, in the hosts' cache): each with the compiler
// options the README says beside it (none for the first), the package
// resolved by its name. Where a snippet needs an option, the control leaves
// it out and gets the error the README names. The typed usage of
// tests/types checks under TypeScript 7 too (entry.test.js runs it under 5).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('./support/addon');
const { installHostBinary } = require('../../scripts/host-binaries');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-readme-types-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// Each ```ts block of the README with the text before it (back to the block before).
function readmeSnippets() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const blocks = [];
  let last = 0;
  for (const m of readme.matchAll(/```ts\n([\s\S]*?)```/g)) {
    blocks.push({ before: readme.slice(last, m.index), source: m[1] });
    last = m.index + m[0].length;
  }
  return blocks;
}

// By the snippet's first line: the options it needs under TypeScript 5 and
// 7, the words the README must say of them, and the error without them.
const NEEDS = [
  { first: "import * as addon from 'tessavo-addon';", 5: {}, 7: {}, says: [] },
  { first: "import addon from 'tessavo-addon';", 5: { esModuleInterop: true }, 7: {},
    says: ['"esModuleInterop": true', 'TS1259'], without: [5, 'TS1259'] },
  { first: "import addon = require('tessavo-addon');", 5: {}, 7: { module: 'commonjs' },
    says: ['"module": "commonjs"', 'TS1202'], without: [7, 'TS1202'] },
];

const TSC = {
  5: () => path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'),
  7: () => installHostBinary('typescript@7', 'bin/tsc'),
};

test('the README\'s TypeScript snippets check under TypeScript 5 and 7 with the options said beside them',
  { timeout: 5 * 60 * 1000 }, async (t) => {
    const app = path.join(tmp, 'app');
    fs.mkdirSync(path.join(app, 'node_modules'), { recursive: true });
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "typed-app", "private": true }');
    fs.symlinkSync(root, path.join(app, 'node_modules', 'tessavo-addon'), 'dir');
    const check = (major, source, options) => {
      fs.writeFileSync(path.join(app, 'snippet.ts'), `${source}\nexport {};\n`);
      fs.writeFileSync(path.join(app, 'tsconfig.json'),
        JSON.stringify({ compilerOptions: { noEmit: true, ...options }, files: ['snippet.ts'] }));
      return spawnSync(process.execPath, [TSC[major](), '-p', app], { cwd: app, encoding: 'utf8' });
    };
    for (const major of [5, 7]) {
      const version = spawnSync(process.execPath, [TSC[major](), '-v'], { encoding: 'utf8' }).stdout.trim();
      assert.match(version, new RegExp(`^Version ${major}\\.`));
    }
    const snippets = readmeSnippets();
    assert.deepEqual(snippets.map((s) => s.source.split('\n')[0]), NEEDS.map((n) => n.first),
      'the README\'s TypeScript snippets are not the ones this test knows the options of');
    for (const [i, snippet] of snippets.entries()) {
      const needs = NEEDS[i];
      await t.test(needs.first, () => {
        for (const words of needs.says) assert.ok(snippet.before.includes(words), `the README should say ${words} before it`);
        for (const major of [5, 7]) {
          const r = check(major, snippet.source, needs[major]);
          assert.equal(r.status, 0, `TypeScript ${major} ${JSON.stringify(needs[major])}:\n${snippet.source}\n${r.stdout}`);
        }
        if (needs.without) {
          const [major, error] = needs.without;
          const control = check(major, snippet.source, {});
          assert.notEqual(control.status, 0, `TypeScript ${major} without the option should refuse it`);
          assert.match(control.stdout, new RegExp(`error ${error}`), control.stdout);
        }
      });
    }
  });

test('the typed usage (tests/types) checks under TypeScript 7', { timeout: 5 * 60 * 1000 }, () => {
  const r = spawnSync(process.execPath, [TSC[7](), '--noEmit', '-p', path.join('tests', 'types')],
    { cwd: root, encoding: 'utf8' });
  assert.equal(r.status, 0, `tsc 7 failed (status ${r.status}):\n${r.stdout}${r.stderr}`);
});
