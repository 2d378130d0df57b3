'use strict';
// The test control module: the module built with TESSAVO_TEST_CONTROL=ON (no
// wipes, every symbol exported, not stripped) in its own build tree,
// build/control. The tests of those protections run against it to show that
// they catch their absence. `npm test` builds it before the node tests;
// ensureControl() builds it (incrementally) when it is missing.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('./addon');
const { jobs } = require('../../../scripts/jobs');

const controlDir = path.join(root, 'build', 'control');
const controlPath = path.join(controlDir, 'Release', 'tessavo-addon.node');

// The control module carries the default built-in values: it is built
// without TESSAVO_BUILTIN.
const controlSettingsPath = path.join(root, 'config', 'builtin.json');

// Builds (or brings up to date) the control tree; `stdio` as for spawnSync.
function buildControl(stdio = 'pipe') {
  const env = { ...process.env };
  delete env.TESSAVO_BUILTIN;
  const args = [require.resolve('cmake-js/bin/cmake-js'), 'compile', '--parallel', String(jobs()), '--out', controlDir,
    '--CDTESSAVO_TEST_CONTROL=ON'];
  const r = spawnSync(process.execPath, args, { cwd: root, env, stdio, encoding: 'utf8' });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`the control module did not build${stdio === 'pipe' ? `:\n${r.stdout}\n${r.stderr}` : ''}`);
}

// The control module's path, after building it if it is not there. Test
// files run at once take turns through a lock folder, so the tree is built
// once; a lock older than the longest build is taken to be left over.
function ensureControl() {
  const lock = path.join(root, 'build', 'control.lock');
  fs.mkdirSync(path.dirname(lock), { recursive: true });
  for (;;) {
    try {
      fs.mkdirSync(lock);
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      let age = 0;
      try {
        age = Date.now() - fs.statSync(lock).mtimeMs;
      } catch {
        continue; // just released
      }
      if (age > 600000) fs.rmSync(lock, { recursive: true, force: true });
      else Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
  try {
    if (!fs.existsSync(controlPath)) buildControl();
  } finally {
    fs.rmSync(lock, { recursive: true, force: true });
  }
  return controlPath;
}

module.exports = { controlPath, controlSettingsPath, buildControl, ensureControl };
