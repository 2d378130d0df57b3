'use strict';
// The soak test must fail a module that leaks: a control build made with the
// CMake option TESSAVO_LEAK_CONTROL_BYTES=8 (every call leaks 8 bytes, one
// small heap block) in its own build folder, build/leak-control, and
// soak.test.js run against it in a child. TESSAVO_LEAK_CONTROL_PATH names a
// control build made elsewhere (the hosts stage builds it once and runs this
// file under each host).

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, nodeCommand } = require('./support/addon');

function controlBuild() {
  if (process.env.TESSAVO_LEAK_CONTROL_PATH) return path.resolve(process.env.TESSAVO_LEAK_CONTROL_PATH);
  const out = path.join(root, 'build', 'leak-control');
  const r = spawnSync(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile', '--out', out,
    '--CDTESSAVO_LEAK_CONTROL_BYTES=8'], { cwd: root, encoding: 'utf8', timeout: 280_000 });
  assert.equal(r.status, 0, `the leaking control build failed:\n${r.stdout}\n${r.stderr}`);
  return path.join(out, 'Release', 'tessavo-addon.node');
}

test('the soak test fails on a control build that leaks 8 bytes a call', { timeout: 600_000 }, () => {
  const control = controlBuild();
  // Not inside this runner: a fresh one of the host's own.
  const { TESSAVO_ADDON_PATH, NODE_TEST_CONTEXT, ...env } = process.env;
  const soak = path.join(__dirname, 'soak.test.js');
  const [cmd, args] = globalThis.Deno ? [process.execPath, ['test', '-A', soak]]
    : globalThis.Bun ? [process.execPath, ['test', soak]] : nodeCommand([soak]);
  const r = spawnSync(cmd, args, {
    cwd: root, env: { ...env, TESSAVO_ADDON_PATH: control }, encoding: 'utf8', timeout: 300_000,
  });
  const shown = `${r.stdout}\n${r.stderr}`;
  assert.notEqual(r.status, 0, `the soak test passed on the leaking control build:\n${shown}`);
  assert.match(shown, /native resident memory grew by \d+(\.\d+)? bytes a call/, shown);
});
