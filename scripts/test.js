#!/usr/bin/env node
// Runs every test of the project: the C++ unit tests of the core, then the
// Node tests of the built module. Each stage prints its own runner's summary.
//
//   npm test                  all stages
//   npm test -- cpp node      only the named stages
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const jobs = String(Math.max(2, Math.min(os.cpus().length, 16)));

function run(cmd, args, options = {}) {
  console.log(`\n$ ${[cmd, ...args].join(' ')}`);
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    const how = result.signal ? `signal ${result.signal}` : `status ${result.status}`;
    throw new Error(`${cmd} ended with ${how}`);
  }
}

function cmakeBuild(dir, defines) {
  run('cmake', ['-S', root, '-B', dir, ...defines.map((d) => `-D${d}`)]);
  run('cmake', ['--build', dir, '-j', jobs]);
}

function addonPath() {
  return path.join(root, 'build', 'Release', 'tessavo-addon.node');
}

const stages = {
  cpp() {
    const dir = path.join(root, 'build', 'cpp-tests');
    cmakeBuild(dir, ['TESSAVO_BUILD_TESTS=ON', 'CMAKE_BUILD_TYPE=Release']);
    run('ctest', ['--test-dir', dir, '--output-on-failure', '-j', jobs]);
  },
  node() {
    if (!fs.existsSync(addonPath())) {
      run(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile']);
    }
    const files = fs.readdirSync(path.join(root, 'tests', 'node'))
      .filter((f) => f.endsWith('.test.js') || f.endsWith('.test.mjs'))
      .map((f) => path.join('tests', 'node', f));
    run(process.execPath, ['--test', ...files]);
  },
};

const wanted = process.argv.slice(2).filter((a) => !a.startsWith('-'));
const order = wanted.length ? wanted : Object.keys(stages);
for (const name of order) {
  if (!stages[name]) {
    console.error(`unknown test stage: ${name} (known: ${Object.keys(stages).join(', ')})`);
    process.exit(2);
  }
}
try {
  for (const name of order) {
    console.log(`\n=== ${name} ===`);
    stages[name]();
  }
} catch (err) {
  console.error(`\ntests failed: ${err.message}`);
  process.exit(1);
}
