'use strict';
// The rules of the scripts that drive the tests: one job count, one way of
// running a command that fails when the command fails, a verdict on a test
// run that does not call a run passed when its tests all skipped, and a wine
// prefix that is only reused by the wine that made it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { jobs, jobsFor, testConcurrency, MEMORY_CAPS } = require('../../scripts/jobs');
const { ciSeconds, CI_SECONDS, CI_MIN_SECONDS } = require('../../scripts/fuzz');
const { run } = require('../../scripts/run');
const { readOutcome, judge } = require('../../scripts/test-outcomes');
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

test('node --test is told the width from Node 20.10 on, where it first takes the flag', () => {
  const table = [
    ['18.20.8', []],
    ['20.9.0', []],
    ['20.10.0', ['--test-concurrency=2']],
    ['20.20.2', ['--test-concurrency=2']],
    ['21.0.0', ['--test-concurrency=2']],
    ['26.15.1', ['--test-concurrency=2']],
  ];
  for (const [version, want] of table) assert.deepEqual(testConcurrency(2, version), want, version);
  assert.deepEqual(testConcurrency(7, '22.1.0'), ['--test-concurrency=7']);
});

// The short fuzz run of the test suite takes its seconds on the clock however
// many jobs there are, as long as no target fuzzes less than its least.
test('the short fuzz run shares its clock among the targets, never below the least a target fuzzes', () => {
  const table = [
    // targets, jobs, seconds each
    [4, 1, CI_MIN_SECONDS],
    [4, 2, 30],
    [4, 3, 30],
    [4, 4, 60],
    [4, 15, 60],
    [1, 2, 60],
    [3, 2, 30],
  ];
  for (const [count, width, want] of table) {
    const each = ciSeconds(count, width);
    assert.equal(each, want, `${count} targets, ${width} jobs`);
    assert.ok(each >= CI_MIN_SECONDS, `${count} targets, ${width} jobs: ${each} s`);
    const rounds = Math.ceil(count / Math.min(width, count));
    if (CI_SECONDS / rounds >= CI_MIN_SECONDS) assert.ok(rounds * each <= CI_SECONDS, `${count} targets, ${width} jobs`);
  }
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

// What each runner printed for a file whose tests all skipped, for a file with
// one test passed and one skipped, and for a failed one (copied from runs of
// node 26 with --test-reporter=tap, bun 1.5 and deno 2).
const RUNS = {
  node: {
    allSkipped: 'TAP version 13\n# Subtest: one skipped\nok 1 - one skipped # SKIP the reason here\n'
      + '# Subtest: two skipped\nok 2 - two skipped # SKIP inner reason\n1..2\n# tests 2\n# suites 0\n# pass 0\n'
      + '# fail 0\n# cancelled 0\n# skipped 2\n# todo 0\n# duration_ms 85.5\n',
    oneSkipped: 'TAP version 13\n# Subtest: passes\nok 1 - passes\n# Subtest: skipped\nok 2 - skipped # SKIP why not\n'
      + '1..2\n# tests 2\n# suites 0\n# pass 1\n# fail 0\n# cancelled 0\n# skipped 1\n# todo 0\n# duration_ms 84.2\n',
    failed: 'TAP version 13\n# Subtest: breaks\nnot ok 1 - breaks\n1..1\n# tests 1\n# suites 0\n# pass 0\n# fail 1\n'
      + '# cancelled 0\n# skipped 0\n# todo 0\n',
  },
  bun: {
    allSkipped: 'bun test v1.5.0 (9749a871a)\n\nskip.test.js:\n(skip) one skipped\n(skip) two skipped [2.20ms]\n\n'
      + ' 0 pass\n 2 skip\n 0 fail\nRan 2 tests across 1 file. [23.00ms]\n',
    oneSkipped: 'bun test v1.5.0 (9749a871a)\n\nmixed.test.js:\n(pass) passes [2.14ms]\n(skip) skipped\n\n'
      + ' 1 pass\n 1 skip\n 0 fail\nRan 2 tests across 1 file. [25.00ms]\n',
    failed: 'bun test v1.5.0\n\nx.test.js:\n(fail) breaks [1.00ms]\n\n 0 pass\n 1 fail\nRan 1 test across 1 file.\n',
  },
  deno: {
    allSkipped: 'running 2 tests from ./skip.test.js\none skipped ... ignored (0ms)\ntwo skipped ... ignored (0ms)\n\n'
      + 'ok | 0 passed | 0 failed | 2 ignored (43ms)\n',
    oneSkipped: 'running 2 tests from ./mixed.test.js\npasses ... ok (25ms)\nskipped ... ignored (0ms)\n\n'
      + 'ok | 1 passed | 0 failed | 1 ignored (44ms)\n',
    failed: 'running 1 test from ./x.test.js\nbreaks ... FAILED (2ms)\n\nFAILED | 0 passed | 1 failed (5ms)\n',
  },
};

test('a run whose tests all skipped has not passed, unless the skip is one the table expects and names', () => {
  const table = [
    { host: /^emulated /, file: 'skip.test.js', reason: 'this host cannot measure it' },
    { host: /^emulated /, file: 'mixed.test.js', test: /^skipped$/, reason: 'not on this host' },
  ];
  for (const [kind, runs] of Object.entries(RUNS)) {
    const verdict = (name, host, file) => judge({ host, file, status: 0, outcome: readOutcome(kind, runs[name]), table });
    const all = verdict('allSkipped', 'plain host', 'tests/node/skip.test.js');
    assert.equal(all.state, 'fail', `${kind}: every test skipped, no skip expected`);
    assert.match(all.why, /every test skipped, skipped and not expected: "one skipped"/, kind);
    if (kind === 'node') assert.match(all.why, /\(the reason here\)/);
    assert.deepEqual(verdict('allSkipped', 'emulated host', 'tests/node/skip.test.js'),
      { state: 'skip', why: 'every test skipped, as expected: this host cannot measure it' }, kind);
    // The table names the file: another file skipped on that host still fails.
    assert.equal(verdict('allSkipped', 'emulated host', 'tests/node/other.test.js').state, 'fail', kind);
    // One passed and one skipped: the skip must be expected too.
    assert.match(verdict('oneSkipped', 'plain host', 'tests/node/mixed.test.js').why, /skipped and not expected: "skipped"/, kind);
    assert.deepEqual(verdict('oneSkipped', 'emulated host', 'tests/node/mixed.test.js'),
      { state: 'pass', why: '1 skipped as expected: not on this host' }, kind);
    // Many files in one run: a test named in the table is known by its name.
    assert.equal(verdict('oneSkipped', 'emulated host', null).state, 'pass', kind);
    assert.deepEqual(verdict('failed', 'emulated host', 'tests/node/x.test.js'), { state: 'fail', why: '1 test(s) failed' }, kind);
    assert.deepEqual(judge({ host: 'h', status: 0, outcome: readOutcome(kind, 'Segmentation fault\n'), table }),
      { state: 'fail', why: 'the runner printed no closing counts' }, kind);
  }
  // Counts that a test's own child printed before the runner's closing lines
  // are not the run's.
  const childFirst = `# pass 3\n# fail 0\n# skipped 0\n${RUNS.node.allSkipped}`;
  assert.equal(judge({ host: 'emulated host', file: 'skip.test.js', status: 0, outcome: readOutcome('node', childFirst),
    table }).state, 'skip');
  assert.deepEqual(judge({ host: 'h', status: 1, outcome: readOutcome('node', RUNS.node.oneSkipped) }),
    { state: 'fail', why: 'status 1' });
  assert.deepEqual(judge({ host: 'h', status: null, signal: 'SIGKILL', outcome: null }),
    { state: 'fail', why: 'ended by SIGKILL' });
});

// The same through node's own runner: a file whose every test skips.
test('control: a real node run whose every test skips is judged skipped, not passed', () => {
  const file = path.join(os.tmpdir(), `tessavo-all-skip-${process.pid}.test.js`);
  fs.writeFileSync(file, "const test = require('node:test');\n"
    + "test('measures', { skip: 'cannot measure here' }, () => {});\ntest('also', (t) => t.skip('nor this'));\n");
  try {
    // Without the outer run's context, which would take the child's report.
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    const r = spawnSync(process.execPath, ['--test', '--test-reporter=tap', file], { encoding: 'utf8', env });
    assert.equal(r.status, 0, r.stderr);
    const outcome = readOutcome('node', r.stdout);
    assert.deepEqual(outcome, { pass: 0, fail: 0, skipped: 2, skips: [
      { name: 'measures', reason: 'cannot measure here' }, { name: 'also', reason: 'nor this' }] });
    const v = judge({ host: 'node-22', file, status: r.status, outcome });
    assert.equal(v.state, 'fail');
    assert.match(v.why, /every test skipped, skipped and not expected: "measures" \(cannot measure here\), "also" \(nor this\)/);
  } finally {
    fs.rmSync(file, { force: true });
  }
});

// The Debian packages of the stages asked for, on a stand-in system: what it
// has installed, whether it may install, and the commands it would run.
test('npm test installs the packages its stages lack: as root in one update and one install, else it names the command',
  async (t) => {
    const { ensurePackages, neededBy } = require('../../scripts/system-packages');
    const table = {
      cpp: ['cmake', 'libgtest-dev'],
      lint: ['cppcheck'],
      windows: ['cmake', 'wine', 'wine32:i386'],
    };
    const system = ({ have = [], root = true, foreignArchs = [], installs = true }) => {
      const installed = new Set(have);
      const ran = [];
      return {
        ran,
        nativeArch: 'amd64',
        foreignArchs,
        canInstall: root,
        installed: (e) => installed.has(e),
        run: (cmd, args) => {
          ran.push([cmd, ...args].join(' '));
          if (installs && cmd === 'apt-get' && args[0] === 'install') args.filter((a) => !a.startsWith('-')).slice(1)
            .forEach((e) => installed.add(e));
        },
      };
    };
    const INSTALL = 'apt-get install -y -qq --no-install-recommends';
    const cases = [
      ['a stage that needs nothing missing runs nothing', ['cpp'], { have: ['cmake', 'libgtest-dev'] }, []],
      ['only the stages asked for count: cpp needs no wine', ['cpp'], { have: ['cmake'] },
        ['apt-get update -qq', `${INSTALL} libgtest-dev`]],
      ['two stages: one update, one install of what both lack', ['cpp', 'lint'], {},
        ['apt-get update -qq', `${INSTALL} cmake libgtest-dev cppcheck`]],
      ['a package of another architecture: that architecture first, then the update', ['windows'], { have: ['cmake'] },
        ['dpkg --add-architecture i386', 'apt-get update -qq', `${INSTALL} wine wine32:i386`]],
      ['an architecture dpkg knows already is not added again', ['windows'], { have: ['cmake', 'wine'], foreignArchs: ['i386'] },
        ['apt-get update -qq', `${INSTALL} wine32:i386`]],
      ['a stage without an entry needs nothing', ['node'], {}, []],
    ];
    for (const [name, stages, state, want] of cases) {
      await t.test(name, () => {
        const s = system(state);
        ensurePackages(stages, { table, system: s, log: () => {} });
        assert.deepEqual(s.ran, want);
      });
    }
    await t.test('not root: nothing runs, and the error gives the one command to run', () => {
      const s = system({ have: ['cmake'], root: false });
      const command = 'dpkg --add-architecture i386 && apt-get update -qq && '
        + `${INSTALL} wine wine32:i386`;
      assert.throws(() => ensurePackages(['windows'], { table, system: s, log: () => {} }), (err) => {
        const [what, how, run] = err.message.split('\n');
        assert.match(what, /need Debian packages that are not installed: wine wine32:i386$/);
        assert.match(how, /as root/);
        assert.equal(run, `  ${command}`);
        return true;
      });
      assert.deepEqual(s.ran, []);
    });
    await t.test('a package still missing after the install is named', () => {
      const s = system({ installs: false });
      assert.throws(() => ensurePackages(['lint'], { table, system: s, log: () => {} }), /still not installed .*: cppcheck$/);
    });
    // The project's own table: every entry a stage of scripts/test.js, the
    // compiler-free stage needing no emulator.
    await t.test('the table names only stages that exist, and cpp needs no wine nor qemu', () => {
      const real = require('../../scripts/debian-packages');
      const src = fs.readFileSync(path.join(root, 'scripts', 'test.js'), 'utf8')
        + fs.readFileSync(path.join(root, 'scripts', 'target-stages.js'), 'utf8');
      for (const stage of Object.keys(real)) assert.match(src, new RegExp(`^ {2}(async )?'?${stage}'?\\(\\)`, 'm'), stage);
      assert.deepEqual(neededBy(['cpp']).filter((e) => /wine|qemu/.test(e)), []);
    });
  });

// A stand-in for wine on PATH: `wine --version` says $FAKE_WINE_VERSION, and
// `wine winecfg` writes a file into $WINEPREFIX and notes the call.
function fakeWine(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'wine'), [
    '#!/bin/sh',
    'if [ "$1" = --version ]; then echo "$FAKE_WINE_VERSION"; exit 0; fi',
    'mkdir -p "$WINEPREFIX" && echo made > "$WINEPREFIX/system.reg" && echo "$WINEPREFIX" >> "$FAKE_WINE_LOG"',
    '',
  ].join('\n'), { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'wineserver'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return bin;
}

test('a wine prefix is kept while it fits the installed wine, and made afresh beside it when wine changes', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-wine-'));
  try {
    const log = path.join(dir, 'winecfg.log');
    const env = (version) => ({ ...process.env, PATH: `${fakeWine(dir)}${path.delimiter}${process.env.PATH}`,
      TESSAVO_HOSTS_CACHE: path.join(dir, 'cache'), FAKE_WINE_VERSION: version, FAKE_WINE_LOG: log });
    const prefixFor = (version) => {
      const r = spawnSync(process.execPath, ['-p', `require(${JSON.stringify(path.join(root, 'scripts', 'foreign-hosts.js'))})`
        + ".winePrefix('win64')"], { env: env(version), encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      return r.stdout.trim().split('\n').pop();
    };
    const made = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').length : 0);
    const first = prefixFor('wine-8.0 (Debian 8.0~repack-4)');
    assert.equal(made(), 1);
    assert.ok(fs.existsSync(path.join(first, 'system.reg')), 'the prefix was not put in place');
    assert.match(path.basename(first), /^wine-win64-[0-9a-f]{12}$/);
    assert.equal(prefixFor('wine-8.0 (Debian 8.0~repack-4)'), first, 'the same wine got another prefix');
    assert.equal(made(), 1, 'a prefix that fits was made again');
    const second = prefixFor('wine-9.0 (Debian 9.0~repack-2)');
    assert.notEqual(second, first, 'another wine got the prefix of the first');
    assert.equal(made(), 2);
    assert.ok(fs.existsSync(first), 'the prefix of the other wine was removed');
    // A folder in its place without the key is not taken.
    fs.rmSync(path.join(second, '.tessavo-prefix.json'));
    assert.equal(prefixFor('wine-9.0 (Debian 9.0~repack-2)'), second);
    assert.equal(made(), 3, 'a prefix without its key was taken');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
