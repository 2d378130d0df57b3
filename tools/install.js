#!/usr/bin/env node
// The package's install step (package.json "install"). Where the package
// ships a prebuilt module file for this platform and processor and that file
// loads here, nothing is compiled; otherwise the module is built from source
// with cmake-js. A build from source also happens when asked for:
//   npm install --build-from-source      (npm_config_build_from_source)
//   TESSAVO_BUILD_FROM_SOURCE=1 npm install
//   TESSAVO_BUILTIN=FILE npm install        (own built-in values)
// It also happens whenever an earlier build left its tree here, and always in
// a development checkout (one with the test suites), where `npm install` must
// build the sources being worked on.
//
// The install step is not needed for the prebuilt file to be found: with
// scripts off (`npm install --ignore-scripts`) the package entry loads it
// all the same.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const target = `${process.platform}-${process.arch}`;
const prebuilt = path.join(root, 'prebuilds', target, 'tessavo-addon.node');

// A yes/no setting from the environment: set and not "", "0" or "false".
function on(value) {
  return value !== undefined && !['', '0', 'false'].includes(String(value).trim().toLowerCase());
}

// Why the module must be built from source whatever ships, or null. A
// settings file of one's own always means a build: a prebuilt file carries
// the default values.
function buildAsked() {
  if (process.env.TESSAVO_BUILTIN) return 'TESSAVO_BUILTIN names the built-in values to seal';
  // The loader prefers build/Release to a prebuilt file, so a module built
  // here before (with its own values, perhaps) is brought up to date, and
  // resealed with the defaults when TESSAVO_BUILTIN is no longer set.
  if (fs.existsSync(path.join(root, 'build', 'CMakeCache.txt'))) return 'the build tree here is brought up to date';
  if (on(process.env.npm_config_build_from_source)) return 'asked for by --build-from-source';
  if (on(process.env.TESSAVO_BUILD_FROM_SOURCE)) return 'asked for by TESSAVO_BUILD_FROM_SOURCE';
  if (fs.existsSync(path.join(root, 'tests', 'node'))) return 'a development checkout builds its own sources';
  return null;
}

// Loads the prebuilt file through the package entry in a child process (a
// file for another system may even crash the loading process) and checks one
// known answer. Returns null when it works, else why not.
function prebuiltFault() {
  if (!fs.existsSync(prebuilt)) return `no prebuilt file for ${target} in this package`;
  const code = `try {
      const addon = require(${JSON.stringify(path.join(root, 'index.js'))});
      if (addon.md5('') !== 'd41d8cd98f00b204e9800998ecf8427e') throw new Error('md5 of the empty text is wrong');
    } catch (err) {
      process.stderr.write(String(err && err.message).replace(/\\s*\\n\\s*/g, ' '));
      process.exit(1);
    }`;
  const r = spawnSync(process.execPath, ['-e', code], {
    cwd: root,
    env: { ...process.env, TESSAVO_ADDON_PATH: prebuilt },
    encoding: 'utf8',
    timeout: 120000,
  });
  if (r.status === 0) return null;
  if (r.error) return `the prebuilt file could not be tried: ${r.error.message}`;
  if (r.signal) return `loading the prebuilt file ended the process by ${r.signal}`;
  return `the prebuilt file does not load here: ${(r.stderr || '').trim() || `status ${r.status}`}`;
}

function buildFromSource(why) {
  console.log(`tessavo-addon: building the module from source (${why})`);
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  const r = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: 'inherit' });
  if (r.error) throw r.error;
  process.exitCode = r.status === null ? 1 : r.status;
}

const asked = buildAsked();
if (asked) {
  buildFromSource(asked);
} else {
  const fault = prebuiltFault();
  if (fault) {
    buildFromSource(fault);
  } else {
    console.log(`tessavo-addon: using the prebuilt ${path.relative(root, prebuilt)}; nothing to compile`);
  }
}
