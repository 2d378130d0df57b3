'use strict';
// Test stages for the prebuilt targets, each on its real host (see
// foreign-hosts.js): the prebuilt file of the target, made by
// `npm run prebuilds` (scripts/prebuild.js, incremental), runs the node test
// files that need no compiler.
//
//   win32-x64    Windows node 20 and 22 under wine, then node 22 once more
//                copied under another name (an app shell's executable)
//   linux-arm64  arm64 node 20 under qemu
//   install      the packed tarball with the prebuilt files, installed into
//                fresh folders (also an app with its own values under npm, pnpm,
//                Yarn and Bun), and what the Linux files need of the system
//                (tests/install/)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { nodeTestFilesWithoutCompiler } = require('./test-files');
const { windowsNode, arm64Node, runHost } = require('./foreign-hosts');
const { jobsFor, pool } = require('./jobs');
const { run } = require('./run');
const { readOutcome, judge, summary } = require('./test-outcomes');

const root = path.resolve(__dirname, '..');

// Under emulation (about twenty times slower) the huge strings of the
// bad-input cases are this size instead of 64 MiB.
const EMULATED_HUGE_MIB = 8;

function prebuiltFile(target) {
  return path.join(root, 'prebuilds', target, 'tessavo-addon.node');
}

// Builds the targets' prebuilt files (only what changed) and returns them.
function prebuild(targets) {
  run(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), ...targets]);
  const files = targets.map(prebuiltFile);
  const missing = files.filter((f) => !fs.existsSync(f));
  if (missing.length) throw new Error(`scripts/prebuild.js did not write ${missing.join(', ')}`);
  return files;
}

const seconds = (since) => `${((Date.now() - since) / 1000).toFixed(0)} s`;

// A run that did not pass: its whole output, then an error naming the host.
function failed(host, what, r, why) {
  console.log(`\n--- ${host.label}: ${what} ---\n${r.output}`);
  return new Error(`${host.label}: ${what}: ${why}`);
}

// The node test files under one host's own test runner, all at once. A test
// skipped there must be one that scripts/test-outcomes.js expects (by name).
async function suiteWithRunner(host, moduleFile) {
  const files = nodeTestFilesWithoutCompiler();
  const started = Date.now();
  const r = await runHost(host, ['--test', '--test-reporter=tap', `--test-concurrency=${jobsFor('emulated')}`, ...files],
    { cwd: root, env: { TESSAVO_ADDON_PATH: host.hostPath(moduleFile) } });
  const outcome = readOutcome('node', r.output);
  const verdict = judge({ host: host.label, status: r.status, signal: r.signal, outcome });
  console.log(`${host.label}: ${files.length} files, ${summary(outcome)} (${seconds(started)})`
    + `${verdict.why ? `: ${verdict.why}` : ''}`);
  if (verdict.state !== 'pass') throw failed(host, 'node --test', r, verdict.why);
  return outcome;
}

// The node test files each run as a script of its own (node:test reports
// on its own then), as many at once as emulated hosts may run: for a host
// whose node cannot start its test runner's child processes itself (an
// emulated one). A file whose tests all skipped fails, unless
// scripts/test-outcomes.js expects it on this host and says why.
async function suiteFileByFile(host, moduleFile, env) {
  const files = nodeTestFilesWithoutCompiler();
  const started = Date.now();
  const results = await pool(files, jobsFor('emulated'), async (file) => {
    const began = Date.now();
    const r = await runHost(host, ['--test-reporter=tap', file],
      { cwd: root, env: { ...env, TESSAVO_ADDON_PATH: moduleFile } });
    const outcome = readOutcome('node', r.output);
    const verdict = judge({ host: host.label, file, status: r.status, signal: r.signal, outcome });
    return { file, r, outcome, verdict, time: seconds(began) };
  });
  for (const { file, outcome, verdict, time } of results) {
    const why = verdict.why ? `; ${verdict.state === 'fail' ? 'FAIL' : verdict.state}: ${verdict.why}` : '';
    console.log(`  ${path.basename(file)}: ${summary(outcome)} (${time})${why}`);
  }
  const total = { pass: 0, fail: 0, skipped: 0 };
  for (const { outcome } of results) for (const k of Object.keys(total)) total[k] += outcome ? outcome[k] : 0;
  console.log(`${host.label}: ${files.length} files, ${summary(total)} (${seconds(started)})`);
  const bad = results.filter(({ verdict }) => verdict.state === 'fail');
  if (bad.length) {
    for (const { file, r, verdict } of bad) failed(host, file, r, verdict.why);
    throw new Error(`${host.label}: ${bad.map((b) => `${path.basename(b.file)} (${b.verdict.why})`).join(', ')}`);
  }
  return total;
}

const stages = {
  async 'win32-x64'() {
    const [file] = prebuild(['win32-x64']);
    for (const major of [20, 22]) await suiteWithRunner(windowsNode(major), file);
    // The app-shell case: the module binds the host's functions in whatever
    // executable loaded it, not in one called node.exe.
    const shell = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-shell-'));
    try {
      const exe = path.join(shell, 'tessavo-shell.exe');
      fs.copyFileSync(windowsNode(22).exe, exe);
      await suiteWithRunner(windowsNode(22, exe), file);
    } finally {
      fs.rmSync(shell, { recursive: true, force: true });
    }
  },
  async 'linux-arm64'() {
    const [file] = prebuild(['linux-arm64']);
    console.log(`under emulation the huge strings of bad-input.test.js are ${EMULATED_HUGE_MIB} MiB, not 64 MiB, and `
      + 'soak.test.js skips itself (expected by scripts/test-outcomes.js): the emulated node reads its resident memory as 0');
    await suiteFileByFile(arm64Node(20), file, { TESSAVO_HUGE_MIB: String(EMULATED_HUGE_MIB) });
  },
  install() {
    prebuild(['linux-x64', 'linux-arm64', 'win32-x64']);
    const files = fs.readdirSync(path.join(root, 'tests', 'install')).filter((f) => f.endsWith('.test.js')).sort()
      .map((f) => path.join('tests', 'install', f));
    run(process.execPath, ['--test', ...files], { label: 'the install tests' });
  },
};

module.exports = { stages, prebuiltFile };
