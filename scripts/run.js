'use strict';
// The one way the scripts run a command and wait for it: print the command,
// run it from the top of the tree with its output on this terminal, and fail
// with the status or signal it ended with.
//
//   const { run } = require('./run');
//   run('cmake', ['--build', dir, '-j', String(jobs())]);
//   run(process.execPath, ['--test', file], { env: { ...process.env, X: '1' } });
//
// Options are spawnSync's (cwd, env, stdio, ...), plus `label`: how the
// error names the command (default: the command and its first argument).

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// How a finished child ended, in the words of the error messages.
function ending(result) {
  return result.signal ? `signal ${result.signal}` : `status ${result.status}`;
}

// A command's name in a message: this node as `node`, a file of the tree by
// its path in the tree.
function shown(arg) {
  if (arg === process.execPath) return 'node';
  const rel = path.isAbsolute(arg) ? path.relative(root, arg) : arg;
  return rel && !rel.startsWith('..') && !path.isAbsolute(rel) ? rel : arg;
}

function run(cmd, args, options = {}) {
  const { label = [cmd, ...args.slice(0, 1)].map(shown).join(' '), ...spawnOptions } = options;
  console.log(`\n$ ${[cmd, ...args].join(' ')}`);
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...spawnOptions });
  if (result.error) throw new Error(`${label} could not run: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`${label} ended with ${ending(result)}`);
  return result;
}

module.exports = { run, ending };
