'use strict';
// The README's TypeScript snippet as a new app writes it: TypeScript 7 (from
// npm, in the hosts' cache) with its defaults, no compiler option but
// noEmit, and the package resolved by its name. The control: the CommonJS
// form `import x = require(...)` is refused under those defaults (TS1202), so
// the check can tell a snippet that does not compile.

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

function readmeSnippet() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const block = /```ts\n([\s\S]*?)```/.exec(readme);
  assert.ok(block, 'README.md should show a TypeScript snippet');
  return block[1];
}

test('the README\'s TypeScript snippet checks under TypeScript 7\'s defaults', { timeout: 5 * 60 * 1000 }, () => {
  const tsc = installHostBinary('typescript@7', 'bin/tsc');
  const app = path.join(tmp, 'app');
  fs.mkdirSync(path.join(app, 'node_modules'), { recursive: true });
  fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "typed-app", "private": true }');
  fs.symlinkSync(root, path.join(app, 'node_modules', 'tessavo-addon'), 'dir');
  const check = (source) => {
    fs.writeFileSync(path.join(app, 'snippet.ts'), `${source}\nexport {};\n`);
    fs.writeFileSync(path.join(app, 'tsconfig.json'), '{ "compilerOptions": { "noEmit": true }, "files": ["snippet.ts"] }');
    return spawnSync(process.execPath, [tsc, '-p', app], { cwd: app, encoding: 'utf8' });
  };
  const version = spawnSync(process.execPath, [tsc, '-v'], { encoding: 'utf8' }).stdout.trim();
  assert.match(version, /^Version 7\./);
  const snippet = readmeSnippet();
  const r = check(snippet);
  assert.equal(r.status, 0, `${version}:\n${snippet}\n${r.stdout}${r.stderr}`);
  const control = check("import addon = require('tessavo-addon');\nconst digest: string = addon.md5('hello');");
  assert.notEqual(control.status, 0, 'the control should not check');
  assert.match(control.stdout, /error TS1202/, control.stdout);
});
