'use strict';
// What a run of test files says of itself, under any host's runner, and the
// verdict on it. A run has passed when it ended well, no test failed, at
// least one passed, and every test it skipped is a skip that the table below
// expects: a run whose tests all skipped checked nothing, and is "skipped",
// which fails the stage unless the table names that skip and says why.
//
//   const { readOutcome, judge } = require('./test-outcomes');
//   const outcome = readOutcome('node', output);     // { pass, fail, skipped, skips: [{ name, reason }] }
//   const v = judge({ host: 'bun', file, status: 0, outcome });
//   // v.state: 'pass' | 'skip' (every test skipped, as expected) | 'fail'; v.why: what is wrong or expected
//
// The runners' own words (node's with --test-reporter=tap):
//   node  "# pass 3", "# fail 0", "# skipped 1"; a skip: "ok 2 - name # SKIP reason"
//   bun   " 3 pass", " 0 fail", " 1 skip";      a skip: "(skip) name" (bun gives no reason)
//   deno  "ok | 3 passed | 0 failed | 1 ignored (40ms)"; a skip: "name ... ignored (0ms)"

const path = require('node:path');

// Skips that are by design: the host (its id, by pattern), the file (base
// name), the test (by pattern; every test of the file when left out), and why.
const EXPECTED_SKIPS = [
  {
    host: /^linux-arm64 /,
    file: 'soak.test.js',
    reason: 'the emulated node reads its resident memory as 0, so the soak cannot measure growth',
  },
  {
    host: /^win32-(x64|ia32) /,
    file: 'type-report.test.js',
    test: /full non-blocking pipe/,
    reason: 'Windows has no non-blocking pipe to fill',
  },
  {
    host: /^win32-(x64|ia32) /,
    file: 'entry.test.js',
    test: /^control: a loader without the look before loading/,
    reason: 'the control shows the bus error of the Linux loader on a module file cut short',
  },
  {
    host: /^win32-(x64|ia32) /,
    file: 'declared.test.js',
    test: /^(pnpm, the package in the store|the same under pnpm's layout)/,
    reason: 'wine makes no directory junctions, which pnpm\'s layout links with',
  },
  {
    host: /^deno$/,
    file: 'build-targets.test.js',
    test: /^an edit of the settings file during the build/,
    reason: 'deno takes no --require preload, which makes the edit',
  },
  {
    host: /^win32-(x64|ia32) /,
    file: 'cli.test.js',
    test: /^an app's module not built: /,
    reason: 'wine makes no directory junctions, the link to the package the test makes',
  },
  {
    host: /^win32-(x64|ia32) /,
    file: 'declared.test.js',
    test: /^a modules folder that is a link, or inside one/,
    reason: 'wine makes no directory junctions, the link the test makes',
  },
  {
    host: /^win32-/,
    file: 'declared.test.js',
    test: /^control: without the digest check a zero-filled prebuilt file ends the process/,
    reason: 'the control shows the Linux loader ending the process on a damaged module file',
  },
  {
    host: /^node-asan /,
    file: 'declared.test.js',
    test: /^control: without the digest check a zero-filled prebuilt file ends the process/,
    reason: 'the sanitizer build of the module still loads with its last 5 KB zero',
  },
  {
    host: /^win32-/,
    file: 'module-file.test.js',
    test: /^an ELF file cut inside its section header table/,
    reason: 'the running module, which the test cuts, is no ELF file there',
  },
  {
    host: /^bun$/,
    file: 'memory.test.js',
    test: /getXD enciphers a long text/,
    reason: 'Bun\'s own string reads keep pieces of script texts',
  },
];

// The last count that `re` (with the g flag) finds: the runner's closing
// lines come last, after anything a test's own child process printed.
function last(text, re) {
  const all = [...text.matchAll(re)];
  return all.length ? Number(all[all.length - 1][1]) : 0;
}

// The counts and the skipped tests that the runner of `kind` ('node', 'bun',
// 'deno') printed in `output`; null when it printed no closing counts at all
// (it never got to the end).
function readOutcome(kind, output) {
  const text = output.replace(/\r\n/g, '\n');
  if (kind === 'bun') {
    if (!/^\s*\d+ pass$/m.test(text)) return null;
    return {
      pass: last(text, /^\s*(\d+) pass$/gm),
      fail: last(text, /^\s*(\d+) fail$/gm),
      skipped: last(text, /^\s*(\d+) skip$/gm),
      skips: [...text.matchAll(/^\(skip\) (.*?)(?: \[[\d.]+m?s\])?$/gm)].map((m) => ({ name: m[1], reason: null })),
    };
  }
  if (kind === 'deno') {
    const closing = [...text.matchAll(/^(?:ok|FAILED) \| .*$/gm)].pop();
    if (!closing) return null;
    return {
      pass: last(closing[0], /(\d+) passed/g),
      fail: last(closing[0], /(\d+) failed/g),
      skipped: last(closing[0], /(\d+) ignored/g),
      skips: [...text.matchAll(/^\s*(.*?) \.\.\. ignored \(\d+m?s\)$/gm)].map((m) => ({ name: m[1], reason: null })),
    };
  }
  if (!/^# pass \d+$/m.test(text)) return null;
  return {
    pass: last(text, /^# pass (\d+)$/gm),
    fail: last(text, /^# fail (\d+)$/gm) + last(text, /^# cancelled (\d+)$/gm),
    skipped: last(text, /^# skipped (\d+)$/gm),
    skips: [...text.matchAll(/^\s*ok \d+ - (.*?) # SKIP(?: (.*))?$/gm)].map((m) => ({ name: m[1], reason: m[2] || null })),
  };
}

// The entry of the table that expects this skip, if any. `file` is null for
// a run of many files at once: the test's name alone decides then.
function expectedSkip(host, file, name, table = EXPECTED_SKIPS) {
  return table.find((e) => e.host.test(host) && (file === null || e.file === path.basename(file))
    && (e.test ? e.test.test(name) : file !== null)) || null;
}

const shownSkip = (s) => `"${s.name}" (${s.reason || 'no reason given'})`;

// The verdict on one run: { state, why }.
function judge({ host, file = null, status, signal = null, outcome, table = EXPECTED_SKIPS }) {
  if (status !== 0) return { state: 'fail', why: signal ? `ended by ${signal}` : `status ${status}` };
  if (!outcome) return { state: 'fail', why: 'the runner printed no closing counts' };
  if (outcome.fail) return { state: 'fail', why: `${outcome.fail} test(s) failed` };
  // A runner may count a skip whose name it does not print (deno's steps).
  const unnamed = outcome.skipped - outcome.skips.length;
  const unexpected = outcome.skips.filter((s) => !expectedSkip(host, file, s.name, table));
  if (unexpected.length || unnamed > 0) {
    const what = [...unexpected.map(shownSkip), ...(unnamed > 0 ? [`${unnamed} without a name`] : [])];
    const all = outcome.pass === 0 ? 'every test skipped, ' : '';
    return { state: 'fail', why: `${all}skipped and not expected: ${what.join(', ')}` };
  }
  const reasons = [...new Set(outcome.skips.map((s) => expectedSkip(host, file, s.name, table).reason))];
  if (outcome.pass === 0) {
    if (!outcome.skipped) return { state: 'fail', why: 'no test ran' };
    return { state: 'skip', why: `every test skipped, as expected: ${reasons.join('; ')}` };
  }
  return { state: 'pass', why: reasons.length ? `${outcome.skipped} skipped as expected: ${reasons.join('; ')}` : '' };
}

// "12 tests, 11 passed, 0 failed, 1 skipped"
function summary(o) {
  if (!o) return 'no closing counts';
  return `${o.pass + o.fail + o.skipped} tests, ${o.pass} passed, ${o.fail} failed${o.skipped ? `, ${o.skipped} skipped` : ''}`;
}

module.exports = { readOutcome, judge, summary, EXPECTED_SKIPS };
