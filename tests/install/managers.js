'use strict';
// The four package managers the install tests use, each from the npm
// registry and kept in the hosts' cache (scripts/host-binaries.js), and the
// commands an app's developer types with each one:
//   npm   the one running the tests
//   pnpm  pnpm@10 (isolated layout: node_modules/.pnpm), runs no dependency's
//         install step unless the app allows it
//   yarn  Yarn classic, yarn@1 (node_modules layout)
//   bun   @oven/bun-linux-x64@1, runs no install step of a package it does not trust
// Each entry: `command()` -> [executable, leading arguments]; `addsDev`, the
// words that add a dev dependency, as `tessavo-addon build` must give them; argument lists
// for adding the tarball (with or without install steps), adding dev
// dependencies, running a command of an installed package, running the
// install step again (`rebuild`, after `allow`, what the app's developer
// runs to let the package's install step run at all), and installing from
// the lockfile (`ci`); and, where needed, `env(dir)`: the environment its
// runs need, given a folder of the test run's own.
const path = require('node:path');
const { installHostBinary } = require('../../scripts/host-binaries');
const { npm } = require('../node/support/package');

const MANAGERS = {
  npm: {
    command: () => [npm, []],
    addsDev: 'npm install --save-dev',
    add: (tgz, scripts) => ['install', '--no-audit', '--no-fund', '--foreground-scripts', `--ignore-scripts=${!scripts}`,
      tgz],
    addDev: (names) => ['install', '--no-audit', '--no-fund', '--ignore-scripts', '--save-dev', ...names],
    exec: ['exec', '--', 'tessavo-addon'],
    rebuild: ['rebuild', '--foreground-scripts', '--ignore-scripts=false', 'tessavo-addon'],
    ci: (scripts) => ['ci', '--no-audit', '--no-fund', '--foreground-scripts', `--ignore-scripts=${!scripts}`],
  },
  pnpm: {
    command: () => [process.execPath, [installHostBinary('pnpm@10', 'bin/pnpm.cjs')]],
    addsDev: 'pnpm add --save-dev',
    add: (tgz) => ['add', tgz],
    // Not --ignore-scripts: with it pnpm forgets that the package's install
    // step waits for approval, and `approve-builds` finds nothing to approve.
    addDev: (names) => ['add', '--save-dev', ...names],
    exec: ['exec', 'tessavo-addon'],
    // pnpm runs the install steps only of the packages the app approves
    // (into package.json "pnpm": { "onlyBuiltDependencies" }).
    allow: ['approve-builds', '--all'],
    // pnpm's store keeps a package as its install step left it in one
    // project (the side-effects cache) and hands that folder to every later
    // install of the same tarball, in any project on the machine, without
    // running the step: every test file packs the same bytes, installed as
    // file:../tessavo-addon-1.0.0.tgz, so what a lockfile install here did
    // rested on which other test file's project (or which earlier run)
    // installed it last. Each install runs its own step instead; the store's
    // files, which no install changes, are still shared. (app-folders.test.js
    // shows the cache itself, three projects on one store.)
    env: () => ({ npm_config_side_effects_cache: 'false' }),
    rebuild: ['rebuild', 'tessavo-addon'],
    ci: (scripts) => ['install', '--frozen-lockfile', ...(scripts ? [] : ['--ignore-scripts'])],
  },
  yarn: {
    command: () => [process.execPath, [installHostBinary('yarn@1', 'bin/yarn.js')]],
    addsDev: 'yarn add --dev',
    // Yarn classic keeps a `file:` tarball in its cache by name and version, so
    // a run after a change of the package would get the old one: each run of
    // the tests has its own cache.
    env: (dir) => ({ YARN_CACHE_FOLDER: path.join(dir, 'yarn-cache') }),
    add: (tgz, scripts) => ['add', ...(scripts ? [] : ['--ignore-scripts']), `file:${tgz}`],
    addDev: (names) => ['add', '--dev', '--ignore-scripts', ...names],
    exec: ['run', '--silent', 'tessavo-addon'],
    // Yarn classic has no rebuild of one package: a forced install runs the
    // install steps again.
    rebuild: ['install', '--force'],
    ci: (scripts) => ['install', '--frozen-lockfile', ...(scripts ? [] : ['--ignore-scripts'])],
  },
  bun: {
    command: () => [installHostBinary('@oven/bun-linux-x64@1', 'bin/bun'), []],
    addsDev: 'bun add --dev',
    add: (tgz) => ['add', tgz],
    addDev: (names) => ['add', '--dev', ...names],
    exec: ['run', 'tessavo-addon'],
    // What a Bun user runs to let an untrusted package's install step run.
    rebuild: ['pm', 'trust', 'tessavo-addon'],
    ci: (scripts) => ['install', '--frozen-lockfile', ...(scripts ? [] : ['--ignore-scripts'])],
  },
};

// Yarn 4 (from npm, @yarnpkg/cli-dist@4), for what the README says of Yarn 4
// alone: its production install. With the node_modules layout, as an app
// that runs node on its files sets it (nodeLinker), and a cache of the test
// run's own.
const YARN4 = {
  command: () => [process.execPath, [installHostBinary('@yarnpkg/cli-dist@4', 'bin/yarn.js')]],
  addsDev: 'yarn add --dev',
  env: (dir) => ({ YARN_NODE_LINKER: 'node-modules', YARN_CACHE_FOLDER: path.join(dir, 'yarn4-cache'),
    YARN_ENABLE_GLOBAL_CACHE: 'false', YARN_ENABLE_TELEMETRY: 'false', YARN_ENABLE_IMMUTABLE_INSTALLS: 'false' }),
  add: (tgz) => ['add', `tessavo-addon@file:${tgz}`],
  addDev: (names) => ['add', '--dev', ...names],
  exec: ['run', 'tessavo-addon'],
};

module.exports = { MANAGERS, YARN4 };
