'use strict';
// Test stages for the other targets, each on its real host (see
// foreign-hosts.js): the prebuilt file of the target, made by
// `npm run prebuilds` (scripts/prebuild.js, incremental), runs the node test
// files that need no compiler.
//
//   win32-x64    Windows node 20 and 22 under wine, then node 22 copied
//                under another name (an app shell's executable): the
//                cross-host check and the files that run the module's code
//   linux-arm64  arm64 node 20 under qemu: every file but the two of the
//                command line and of `build`'s copies (SAME_SYSTEM_SCRIPT_FILES)
//   linux-arm    armv7 node 20 under qemu: the cross-host check and the files
//                that run the binding, the exports, the cipher and the look
//                at the module file (what a 32-bit Linux file could get wrong)
//   win32-ia32   x86 Windows node 22 under 32-bit wine: the cross-host check
//                and every file, then the cross-host check under node 22
//                copied under another name
//   big-endian   s390x, which stores words most significant byte first: the
//                unit tests and the module built with Debian's cross
//                compiler, the unit tests and the cross-host check under
//                qemu (no prebuilt file)
//   install      the packed tarball with the prebuilt files, installed into
//                fresh folders (also an app with its own values under npm, pnpm,
//                Yarn and Bun), and what the Linux files need of the system
//                (tests/install/)
//
// The cross-host check (scripts/cross-check.js) compares every outcome with
// this node's under the linux-x64 prebuilt file.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { nodeTestFilesWithoutCompiler } = require('./test-files');
const { windowsNode, linuxNode, runHost } = require('./foreign-hosts');
const { checkOnHost } = require('./cross-check');
const { jobs, jobsFor, pool, testConcurrency } = require('./jobs');
const { run } = require('./run');
const { readOutcome, judge, summary } = require('./test-outcomes');
const { TARGETS: SHIPPED } = require('./prebuild-stamp');

const root = path.resolve(__dirname, '..');

// Under emulation (about twenty times slower) the huge strings of the
// bad-input cases are this size instead of 64 MiB.
const EMULATED_HUGE_MIB = 8;

function prebuiltFile(target) {
  return path.join(root, 'prebuilds', target, require('../lib/package-files').moduleFileName(target));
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
async function suiteWithRunner(host, moduleFile, files = nodeTestFilesWithoutCompiler()) {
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
async function suiteFileByFile(host, moduleFile, env, files = nodeTestFilesWithoutCompiler()) {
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

// The files that run the binding, every export, the cipher over long
// buffers, the built-in values and the look at the module file: on an
// emulated host of a target whose code is the same as an already tested
// one's but for the word size, these and the cross-host check tell it apart.
const BINDING_FILES = ['frame', 'md5', 'keys', 'signature', 'values', 'cipher', 'module-file']
  .map((name) => path.join('tests', 'node', `${name}.test.js`));

// Files left out on linux-arm64: they test the package's command line and
// `build`'s copies of prebuilt files, script that runs the same on every
// processor of one system (the same paths, links and modes as on linux-x64,
// where they run under every host), and together they start some two hundred
// emulated nodes. Every file that runs the module, loads it or chooses and
// checks the file for this host runs; an app's own module for this target,
// made by `build`, is loaded here by the install stage.
const SAME_SYSTEM_SCRIPT_FILES = ['cli.test.js', 'build-targets.test.js'];

// The files for the app-shell case, a Windows node under another name: what
// the name can change is the module's binding of Node-API to the executable
// that loaded it, function by function at its first call. These files run the
// module's own code in every way (every export, its errors over every kind of
// bad input, strings, the type report, worker threads), and with the
// cross-host check they reach every function it imports; the other files test
// the package's scripts and loader, which do not look at the executable's
// name, and they run under the same node.exe by its own name just before.
const SHELL_FILES = [...BINDING_FILES, ...['bad-input', 'type-report', 'workers']
  .map((name) => path.join('tests', 'node', `${name}.test.js`))];

// The app-shell case: a copy of the Windows node under another name, for
// `work(exe)`. The module binds the host's functions in whatever executable
// loaded it, not in one called node.exe.
async function underAnotherName(exe, work) {
  const shell = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-shell-'));
  try {
    const copy = path.join(shell, 'tessavo-shell.exe');
    fs.copyFileSync(exe, copy);
    return await work(copy);
  } finally {
    fs.rmSync(shell, { recursive: true, force: true });
  }
}

// The unit tests, built for another target, under its host; a test skipped
// for want of the known-answer file counts as a failure.
async function unitTestsOn(host, label) {
  const r = await runHost({ ...host, label }, ['--gtest_brief=1'], { cwd: root });
  process.stdout.write(r.output);
  if (r.status !== 0 || !/\[ {2}PASSED {2}\] \d+ tests?\./.test(r.output) || /SKIPPED/.test(r.output)) {
    throw new Error(`${label}: ${r.signal || `status ${r.status}`}`);
  }
}

const stages = {
  async 'win32-x64'() {
    const [file, reference] = prebuild(['win32-x64', 'linux-x64']);
    for (const major of [20, 22]) await suiteWithRunner(windowsNode(major), file);
    await underAnotherName(windowsNode(22).exe, async (exe) => {
      const shell = windowsNode(22, exe);
      await checkOnHost(shell, file, reference);
      await suiteWithRunner(shell, file, SHELL_FILES);
    });
  },
  async 'linux-arm64'() {
    const [file] = prebuild(['linux-arm64']);
    const host = linuxNode('arm64', 20);
    console.log(`under emulation the huge strings of bad-input.test.js are ${EMULATED_HUGE_MIB} MiB, not 64 MiB, and `
      + 'soak.test.js skips itself (expected by scripts/test-outcomes.js): the emulated node reads its resident memory as 0');
    const files = nodeTestFilesWithoutCompiler().filter((f) => !SAME_SYSTEM_SCRIPT_FILES.includes(path.basename(f)));
    await suiteFileByFile(host, file, { TESSAVO_HUGE_MIB: String(EMULATED_HUGE_MIB) }, files);
  },
  async 'linux-arm'() {
    const [file, reference] = prebuild(['linux-arm', 'linux-x64']);
    const host = linuxNode('arm', 20);
    await checkOnHost(host, file, reference);
    await suiteFileByFile(host, file, {}, BINDING_FILES);
  },
  async 'win32-ia32'() {
    const [file, reference] = prebuild(['win32-ia32', 'linux-x64']);
    const host = windowsNode(22, undefined, 'ia32');
    await checkOnHost(host, file, reference);
    await suiteWithRunner(host, file);
    await underAnotherName(host.exe, (exe) => checkOnHost(windowsNode(22, exe, 'ia32'), file, reference));
  },
  async 'big-endian'() {
    const [reference] = prebuild(['linux-x64']);
    // One tree for the unit tests and the module, sealed as the prebuilt
    // files are.
    const dir = path.join(root, 'build', 'linux-s390x');
    run('cmake', ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', '-DTESSAVO_BUILD_TESTS=ON',
      `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', 's390x-linux-gnu.cmake')}`,
      `-DTESSAVO_NODE_API_HEADERS=${path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] }))}`]);
    run('cmake', ['--build', dir, '--target', 'tessavo_core_tests', 'tessavo-addon', '-j', String(jobs())]);
    await unitTestsOn(linuxNode('s390x', 20, path.join(dir, 'tests', 'cpp', 'tessavo_core_tests')), 'linux-s390x unit tests');
    await checkOnHost(linuxNode('s390x', 20), path.join(dir, 'tessavo-addon.node'), reference);
  },
  install() {
    prebuild(SHIPPED);
    const files = fs.readdirSync(path.join(root, 'tests', 'install')).filter((f) => f.endsWith('.test.js')).sort()
      .map((f) => path.join('tests', 'install', f));
    // As many files at once as the job count, as in the node stage (left
    // to itself the runner takes one core less than there are).
    run(process.execPath, ['--test', ...testConcurrency(jobs()), ...files], { label: 'the install tests' });
  },
};

module.exports = { stages, prebuiltFile, unitTestsOn };
