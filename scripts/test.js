#!/usr/bin/env node
// Runs every test of the project: the C++ unit tests of the core, then the
// Node tests of the built module. Each stage prints its own runner's summary.
//
//   npm test                  all stages
//   npm test -- cpp node      only the named stages
//
// First the Debian packages those stages need are installed where missing
// (scripts/system-packages.js, from the table in scripts/debian-packages.js).
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { nodeTestFiles, needsCompiler } = require('./test-files');
const { buildControl } = require('../tests/node/support/control');
const { buildWasm } = require('../tests/node/support/wasm');
const { jobs: jobCount, testConcurrency } = require('./jobs');
const { run } = require('./run');
const { readOutcome, judge, summary } = require('./test-outcomes');
const targetStages = require('./target-stages').stages;
const { ensurePackages } = require('./system-packages');

const root = path.resolve(__dirname, '..');
// TESSAVO_JOBS (scripts/jobs.js), read once the stages are known to exist.
let jobs;

function cmakeBuild(dir, defines) {
  run('cmake', ['-S', root, '-B', dir, ...defines.map((d) => `-D${d}`)]);
  run('cmake', ['--build', dir, '-j', jobs]);
}

// The module built by cmake-js (incrementally), with the job count; `args`
// after `compile`. The build in build/ is stamped as the package's defaults
// where it carries them (tools/checkout-build.js), as `npm install` leaves it.
function compileModule(args = []) {
  if (!args.length) {
    run(process.execPath, [path.join(root, 'tools', 'checkout-build.js'), '--parallel', jobs]);
    return;
  }
  run(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile', '--parallel', jobs, ...args]);
}

// `node --test` over files, as many at once as the job count (its
// --test-concurrency came with Node 20.10; an older node runs them as it does
// by default). The report goes to this terminal as TAP, and to a file beside,
// from which scripts/test-outcomes.js judges the run: a test skipped here
// fails the stage unless its table expects it.
function nodeTest(files, options, reportName) {
  const width = testConcurrency(jobs);
  const report = path.join(root, 'build', `${reportName}.tap`);
  fs.mkdirSync(path.dirname(report), { recursive: true });
  fs.rmSync(report, { force: true });
  const reporters = ['--test-reporter=tap', '--test-reporter-destination=stdout',
    '--test-reporter=tap', `--test-reporter-destination=${report}`];
  run(process.execPath, ['--test', ...width, ...reporters, ...files], options);
  const outcome = readOutcome('node', fs.readFileSync(report, 'utf8'));
  const host = `${reportName.startsWith('asan') ? 'node-asan' : 'node'} ${process.versions.node}`;
  const verdict = judge({ host, status: 0, outcome });
  console.log(`node tests: ${summary(outcome)}${verdict.why ? `: ${verdict.why}` : ''}`);
  if (verdict.state !== 'pass') throw new Error(`node tests: ${verdict.why}`);
}

// ctest over a build's unit tests. ctest counts a skipped test among the
// passed ("100% tests passed"), so its JUnit report is read after: a test that
// did not run fails the stage, as one skipped by the node runner does.
function ctest(dir, options) {
  const report = path.join(dir, 'ctest-report.xml');
  fs.rmSync(report, { force: true });
  run('ctest', ['--test-dir', dir, '--output-on-failure', '--no-tests=error', '-j', jobs, '--output-junit', report],
    options);
  const cases = [...fs.readFileSync(report, 'utf8').matchAll(/<testcase name="([^"]*)"[^>]*status="([^"]*)"/g)];
  const skips = cases.filter((m) => m[2] !== 'run').map((m) => ({ name: m[1], reason: `ctest: ${m[2]}` }));
  const outcome = { pass: cases.length - skips.length, fail: 0, skipped: skips.length, skips };
  const verdict = judge({ host: 'ctest', status: 0, outcome });
  console.log(`unit tests: ${summary(outcome)}${verdict.why ? `: ${verdict.why}` : ''}`);
  if (verdict.state !== 'pass') throw new Error(`unit tests: ${verdict.why}`);
}

const stages = {
  cpp() {
    const dir = path.join(root, 'build', 'cpp-tests');
    cmakeBuild(dir, ['TESSAVO_BUILD_TESTS=ON', 'CMAKE_BUILD_TYPE=Release']);
    ctest(dir);
  },
  // The module is built first (incrementally), so the tests never see a
  // module older than the sources or the settings file; so is the control
  // module without its protections, which the memory and symbol tests run
  // against to show they can fail.
  node() {
    compileModule();
    console.log('\n$ (the test control module, build/control)');
    buildControl('inherit');
    console.log('\n$ (the WebAssembly build, build/wasm32-wasi)');
    buildWasm({ stdio: 'inherit' });
    nodeTest(nodeTestFiles(), {}, 'node-tests');
  },
  // The module files for every target (`npm run prebuilds`: Linux x64 and
  // arm64, Windows x64), then the checks of those files and of cross builds.
  prebuild() {
    run(process.execPath, [path.join(root, 'scripts', 'prebuild.js')]);
    run(process.execPath, ['--test', path.join('tests', 'prebuild', 'prebuild.test.js')]);
    for (const target of ['linux-x64', 'linux-arm64', 'linux-arm']) {
      const file = path.join(root, 'prebuilds', target, 'tessavo-addon.node');
      run(process.execPath, ['--test', path.join('tests', 'node', 'exports.test.js')],
        { env: { ...process.env, TESSAVO_ADDON_PATH: file } });
    }
  },
  // The unit tests built for the cross targets and run on each one's host
  // (qemu, wine), so the portable sources are tested on the real platforms.
  async 'cpp-cross'() {
    const { windowsNode, linuxNode } = require('./foreign-hosts');
    const { unitTestsOn } = require('./target-stages');
    const targets = [
      ['linux-arm64', 'aarch64-linux-gnu.cmake', 'tessavo_core_tests', (exe) => linuxNode('arm64', 20, exe)],
      ['win32-x64', 'mingw-w64-x86_64.cmake', 'tessavo_core_tests.exe', (exe) => windowsNode(20, exe)],
    ];
    for (const [target, toolchain, name, hostFor] of targets) {
      // Only the test binary is built: it needs no seal step.
      const dir = path.join(root, 'build', `cpp-${target}`);
      run('cmake', ['-S', root, '-B', dir, `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', toolchain)}`,
        '-DTESSAVO_BUILD_TESTS=ON', '-DCMAKE_BUILD_TYPE=Release']);
      run('cmake', ['--build', dir, '--target', 'tessavo_core_tests', '-j', jobs]);
      await unitTestsOn(hostFor(path.join(dir, 'tests', 'cpp', name)), `${target} unit tests`);
    }
  },
  // The module under Node 18, 22, 24 and 26, Bun and Deno, installed from npm
  // into a cache outside the repository: the node tests that need no
  // compiler, the soak's leaking control and the cross-host check.
  hosts() {
    compileModule();
    run(process.execPath, [path.join(root, 'scripts', 'hosts.js')]);
  },
  // The unit tests again, built with AddressSanitizer and UBSan (assertions
  // live); any report fails its test.
  asan() {
    const dir = path.join(root, 'build', 'cpp-asan');
    cmakeBuild(dir, ['TESSAVO_BUILD_TESTS=ON', 'TESSAVO_SANITIZE=ON', 'CMAKE_BUILD_TYPE=RelWithDebInfo',
      'CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g']);
    ctest(dir, { env: { ...process.env, ...sanitizerOptions() } });
  },
  // The plain unit test binary once under memcheck, every test included (the
  // death test of the packing assertion passes under memcheck too; a release
  // build leaves it out with the assertion).
  valgrind() {
    const dir = path.join(root, 'build', 'cpp-tests');
    cmakeBuild(dir, ['TESSAVO_BUILD_TESTS=ON', 'CMAKE_BUILD_TYPE=Release']);
    run('valgrind', ['--tool=memcheck', '--error-exitcode=1', '--leak-check=full', '--track-origins=yes',
      '--quiet', path.join(dir, 'tests', 'cpp', 'tessavo_core_tests'), '--gtest_brief=1']);
  },
  // The module built with the sanitizers, and the Node tests run against it:
  // every node process of the run (the runner, each test file, the children
  // the tests start) preloads the ASan runtime and writes any report to
  // build/asan/reports/, which must stay empty.
  'node-asan'() {
    const out = path.join(root, 'build', 'asan');
    compileModule(['--out', out, '--CDTESSAVO_SANITIZE=ON']);
    const runtime = spawnSync('gcc', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).stdout.trim();
    if (!path.isAbsolute(runtime) || !fs.existsSync(runtime)) throw new Error(`libasan.so not found (${runtime})`);
    const reports = path.join(out, 'reports');
    fs.rmSync(reports, { recursive: true, force: true });
    fs.mkdirSync(reports, { recursive: true });
    const all = nodeTestFiles();
    const files = all.filter((f) => !skippedUnderAsan(path.basename(f)));
    console.log(`node tests under ASan: ${files.map((f) => path.basename(f)).join(', ')}`);
    console.log(`left out (they spawn npm, tsc, compilers or scan process memory): ${
      all.filter((f) => skippedUnderAsan(path.basename(f))).map((f) => path.basename(f)).join(', ') || 'none'}`);
    const env = {
      ...process.env,
      ...sanitizerOptions(path.join(reports, 'report')),
      LD_PRELOAD: runtime,
      TESSAVO_ADDON_PATH: path.join(out, 'Release', 'tessavo-addon.node'),
    };
    let failure = null;
    try {
      nodeTest(files, { env }, path.join('asan', 'node-tests'));
    } catch (err) {
      failure = err;
    }
    const found = fs.readdirSync(reports);
    for (const f of found) {
      console.error(`\n--- sanitizer report ${path.join('build', 'asan', 'reports', f)} ---`);
      console.error(fs.readFileSync(path.join(reports, f), 'utf8'));
    }
    if (found.length) throw new Error(`${found.length} sanitizer report(s) from the Node tests`);
    if (failure) throw failure;
    console.log('no sanitizer reports');
  },
  // Static analysis of the module's own sources; any finding fails.
  lint() {
    run('cppcheck', ['--enable=warning,performance,portability', '--std=c++17', '--inline-suppr',
      '--quiet', '--error-exitcode=1', '-I', 'addon/core', '-I', 'addon/room', '-I', 'addon/binding', 'addon']);
    console.log('cppcheck: no findings');
  },
  // libFuzzer targets: saved regressions, then TESSAVO_FUZZ_SECONDS (60) s each.
  fuzz() {
    run(process.execPath, [path.join(root, 'scripts', 'fuzz.js'), '--ci']);
  },
  // The prebuilt files on their real hosts (scripts/target-stages.js):
  // win32-x64 and win32-ia32 under wine, linux-arm64 and linux-arm under
  // qemu, the big-endian s390x under qemu, and installs of the packed
  // tarball that carries the prebuilt files.
  ...targetStages,
};

// Node test files left out of the ASan run, by name: the package entry and its
// type check (tsc), the sealing tool (a C++ compiler), the memory scan (it
// reads the whole address space, ASan's shadow included), and anything that
// packs or installs the package, builds or installs something (needsCompiler).
function skippedUnderAsan(name) {
  return needsCompiler(name) || /^(entry|builtin|memory)\.test\./.test(name) || /pack|npm|install|tsc|types/.test(name);
}

// Sanitizer settings for the test runs; with `logPrefix`, reports go to files
// there instead of to standard error. Leak reports the host itself makes at
// exit are suppressed by tests/asan/lsan.supp.
function sanitizerOptions(logPrefix) {
  const log = logPrefix ? `:log_path=${logPrefix}` : '';
  return {
    ASAN_OPTIONS: `detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1${log}`,
    LSAN_OPTIONS: `suppressions=${path.join(root, 'tests', 'asan', 'lsan.supp')}:print_suppressions=0${log}`,
    UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1${log}`,
  };
}

const wanted = process.argv.slice(2).filter((a) => !a.startsWith('-'));
const order = wanted.length ? wanted : Object.keys(stages);
for (const name of order) {
  if (!stages[name]) {
    console.error(`unknown test stage: ${name} (known: ${Object.keys(stages).join(', ')})`);
    process.exit(2);
  }
}
(async () => {
  let passed = 0;
  try {
    jobs = String(jobCount());
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
  // The Debian packages of the stages asked for, before any of them runs.
  try {
    ensurePackages(order);
  } catch (err) {
    console.error(`\n${err.message}\nNo stage was run.`);
    process.exit(1);
  }
  try {
    for (const name of order) {
      console.log(`\n=== ${name} ===`);
      const started = Date.now();
      await stages[name]();
      console.log(`=== ${name}: passed in ${((Date.now() - started) / 1000).toFixed(0)} s ===`);
      passed += 1;
    }
  } catch (err) {
    console.error(`\ntests failed: ${err.message}`);
    console.log(`stages: ${passed} passed, 1 failed`);
    process.exit(1);
  }
  console.log(`\nstages: ${passed} passed, 0 failed`);
})();
