'use strict';
// The rules of the scripts that drive the tests: one job count, and one way
// of running a command that fails when the command fails.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { jobs, jobsFor, MEMORY_CAPS } = require('../../scripts/jobs');
const { run } = require('../../scripts/run');
const { root } = require('./support/addon');

test('TESSAVO_JOBS is a whole number of at least 1, else the cores; anything else is refused by name', () => {
  const cores = jobs({});
  assert.ok(Number.isInteger(cores) && cores >= 1, `default ${cores}`);
  const table = [
    [undefined, cores],
    ['', cores],
    ['1', 1],
    ['4', 4],
    ['64', 64],
    ['0', /TESSAVO_JOBS must be a whole number of at least 1, not "0"/],
    ['-2', /not "-2"/],
    ['2.5', /not "2.5"/],
    ['four', /not "four"/],
    ['4x', /not "4x"/],
    [' 4', /not " 4"/],
    ['1e3', /not "1e3"/],
  ];
  for (const [value, want] of table) {
    const env = value === undefined ? {} : { TESSAVO_JOBS: value };
    if (want instanceof RegExp) assert.throws(() => jobs(env), want, `TESSAVO_JOBS=${value}`);
    else assert.equal(jobs(env), want, `TESSAVO_JOBS=${value}`);
  }
});

test('jobs that hold much memory never run more at once than their cap, nor than the job count', () => {
  for (const [kind, cap] of Object.entries(MEMORY_CAPS)) {
    assert.equal(jobsFor(kind, { TESSAVO_JOBS: '1' }), 1, kind);
    assert.equal(jobsFor(kind, { TESSAVO_JOBS: String(cap + 1) }), cap, kind);
    assert.equal(jobsFor(kind, { TESSAVO_JOBS: String(cap) }), cap, kind);
  }
  assert.throws(() => jobsFor('compile', {}), /no job cap for compile/);
});

// Each script reads the count before it builds, installs or runs anything:
// it prints no command, and says what is wrong with the value.
test('every script stops on a bad TESSAVO_JOBS before it runs any command', { timeout: 120_000 }, () => {
  const scripts = [
    ['test.js', 'cpp'],
    ['test.js', 'hosts'],
    ['fuzz.js'],
    ['prebuild.js', 'linux-x64'],
    ['hosts.js', 'node-22'],
  ];
  for (const [script, ...args] of scripts) {
    const r = spawnSync(process.execPath, [path.join(root, 'scripts', script), ...args], {
      cwd: root, encoding: 'utf8', env: { ...process.env, TESSAVO_JOBS: '0' }, timeout: 60_000,
    });
    const what = `${script} ${args.join(' ')}`;
    assert.equal(r.status, 1, `${what}: status ${r.status}, signal ${r.signal}\n${r.stderr}`);
    assert.match(r.stderr, /TESSAVO_JOBS must be a whole number of at least 1, not "0"/, what);
    assert.doesNotMatch(r.stdout, /^\$ /m, `${what} ran a command:\n${r.stdout}`);
    assert.doesNotMatch(r.stderr, /^\s+at /m, `${what} ended with a stack trace:\n${r.stderr}`);
  }
});

test('the run helper returns when the command ends well and fails naming the status or the signal', () => {
  const node = process.execPath;
  const quiet = { stdio: 'ignore' };
  assert.equal(run(node, ['-e', 'process.exit(0)'], quiet).status, 0);
  const failures = [
    [[node, ['-e', 'process.exit(3)']], /: node -e ended with status 3$/],
    [[node, ['-e', 'process.kill(process.pid, "SIGKILL")']], /: node -e ended with signal SIGKILL$/],
    [[node, ['-e', 'process.exit(1)'], { label: 'the step' }], /: the step ended with status 1$/],
    [['tessavo-no-such-command', []], /: tessavo-no-such-command could not run: .*ENOENT/],
  ];
  for (const [[cmd, args, options], want] of failures) {
    assert.throws(() => run(cmd, args, { ...quiet, ...options }), want, `${cmd} ${args.join(' ')}`);
  }
});
