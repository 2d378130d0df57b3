#!/usr/bin/env node
// Builds build/Release/tessavo-addon.node in this package folder with
// cmake-js (incrementally; arguments are passed on to `cmake-js compile`),
// then stamps it as the package's defaults when it carries them, so that the
// package entry, the command line and the tests load it: `npm install` in a
// development checkout and `npm run build` run this.
//
// The stamp is written only after `tessavo-addon verify` found every value of
// config/builtin.json in the module just built; a build sealed from another
// settings file (TESSAVO_BUILTIN, or the CMake setting of that name) gets no
// stamp, and a stamp left from an earlier build is removed first, so no
// stamp ever speaks for other bytes or other values. Such a build is loaded
// by naming it: TESSAVO_ADDON_PATH=build/Release/tessavo-addon.node.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeStamp, stampPath } = require('../lib/app/app-modules');

const root = path.resolve(__dirname, '..');
const MODULE = path.join(root, 'build', 'Release', require('../lib/package-files').NATIVE_FILE);
const DEFAULTS = path.join(root, 'config', 'builtin.json');

// Stamps `file` as a build with the package's defaults where it carries
// them. Returns null when stamped, else why not (the stamp is then gone).
function stampDefaults(file = MODULE) {
  const stamp = stampPath(file);
  fs.rmSync(stamp, { force: true });
  const check = spawnSync(process.execPath, [path.join(root, 'bin', 'tessavo.js'), 'verify', '--builtin', DEFAULTS,
    '--module', file], { cwd: root, encoding: 'utf8', env: { ...process.env, TESSAVO_ADDON_PATH: '' } });
  if (check.status !== 0) {
    const mismatch = check.status === 1 ? 'it does not carry the values of config/builtin.json'
      : (check.stderr || '').trim() || `verify ended with status ${check.status}`;
    return mismatch;
  }
  const bytes = fs.readFileSync(file);
  const content = makeStamp({ bytes, defaults: true, app: null, named: 'config/builtin.json' });
  const part = `${stamp}.${process.pid}.part`;
  fs.writeFileSync(part, `${JSON.stringify(content, null, 2)}\n`);
  fs.renameSync(part, stamp);
  return null;
}

function main(args) {
  let cmakeJs;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  } catch {
    console.error('tessavo-addon: cmake-js is not installed here: run `npm install` in this folder first');
    return 1;
  }
  // A failed build must not leave the stamp of the module it was to replace.
  fs.rmSync(stampPath(MODULE), { force: true });
  // TESSAVO_JOBS, where set, is the number of compiles at once, as in the test run.
  const jobs = /^[1-9][0-9]*$/.test(process.env.TESSAVO_JOBS || '') && !args.includes('--parallel')
    ? ['--parallel', process.env.TESSAVO_JOBS] : [];
  const r = spawnSync(process.execPath, [cmakeJs, 'compile', ...jobs, ...args], { cwd: root, stdio: 'inherit' });
  if (r.error) throw r.error;
  if (r.status !== 0) return r.status === null ? 1 : r.status;
  const why = stampDefaults();
  if (why) {
    console.log(`tessavo-addon: built ${path.relative(root, MODULE)} without a stamp (${why}); name it with `
      + `TESSAVO_ADDON_PATH=${path.relative(root, MODULE)} to load it`);
  } else {
    console.log(`tessavo-addon: built ${path.relative(root, MODULE)}, stamped as the package's default values`);
  }
  return 0;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { main, stampDefaults };
