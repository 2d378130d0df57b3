'use strict';
// The Debian packages of the stages `npm test` was asked for
// (scripts/debian-packages.js), before it runs any of them: where some are
// missing, run as root with apt-get, it adds each other architecture an
// entry names (`dpkg --add-architecture`), updates the package lists once and
// installs them all in one `apt-get install`. Elsewhere it names the packages
// and the one command that installs them, and the run stops. Where there is
// no dpkg (not a Debian system) nothing is checked.
//
//   const { ensurePackages } = require('./system-packages');
//   ensurePackages(['cpp', 'lint']);      // returns, or throws with the command to run

const { spawnSync } = require('node:child_process');
const { run } = require('./run');

const TABLE = require('./debian-packages');

// `name:arch` -> { name, arch }; arch is null for this machine's own.
function parseEntry(entry) {
  const [name, arch = null] = entry.split(':');
  return { name, arch };
}

// The entries the stages need, in the table's order, each once.
function neededBy(stages, table = TABLE) {
  return [...new Set(stages.flatMap((stage) => table[stage] || []))];
}

// The commands that install `missing`, in order: the architectures dpkg does
// not know yet, one update of the package lists, one install.
function installCommands(missing, { nativeArch, foreignArchs }) {
  const known = new Set([nativeArch, ...foreignArchs]);
  const archs = [...new Set(missing.map((e) => parseEntry(e).arch).filter((a) => a && !known.has(a)))];
  return [
    ...archs.map((a) => ['dpkg', ['--add-architecture', a]]),
    ['apt-get', ['update', '-qq']],
    ['apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...missing]],
  ];
}

const oneLine = (commands) => commands.map(([cmd, args]) => [cmd, ...args].join(' ')).join(' && ');

function output(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return r.error || r.status !== 0 ? null : r.stdout.trim();
}

// This machine, as dpkg sees it; null where there is no dpkg.
function debianSystem() {
  const nativeArch = output('dpkg', ['--print-architecture']);
  if (!nativeArch) return null;
  return {
    nativeArch,
    foreignArchs: (output('dpkg', ['--print-foreign-architectures']) || '').split(/\s+/).filter(Boolean),
    installed: (entry) => output('dpkg-query', ['-W', '-f=${Status}', entry]) === 'install ok installed',
    canInstall: typeof process.getuid === 'function' && process.getuid() === 0 && output('apt-get', ['--version']) !== null,
    run: (cmd, args) => run(cmd, args, { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } }),
  };
}

// Returns once every package the stages need is installed; throws, before
// anything is installed, where it cannot install them itself.
function ensurePackages(stages, { table = TABLE, system = debianSystem(), log = console.log } = {}) {
  const needed = neededBy(stages, table);
  if (!needed.length) return;
  if (!system) {
    log(`not a Debian system: the packages of the stages (${needed.join(' ')}) are not checked`);
    return;
  }
  const missing = needed.filter((e) => !system.installed(e));
  if (!missing.length) return;
  const commands = installCommands(missing, system);
  if (!system.canInstall) {
    throw new Error(`the stages ${stages.join(', ')} need Debian packages that are not installed: `
      + `${missing.join(' ')}\nInstall them as root, then run the tests again:\n  ${oneLine(commands)}`);
  }
  log(`installing the Debian packages the stages need: ${missing.join(' ')}`);
  for (const [cmd, args] of commands) system.run(cmd, args);
  const still = missing.filter((e) => !system.installed(e));
  if (still.length) throw new Error(`still not installed after apt-get install: ${still.join(' ')}`);
}

module.exports = { ensurePackages, neededBy, installCommands };
