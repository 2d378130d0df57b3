'use strict';
// The module in worker threads: loaded by the main thread and by eight workers
// at once, every export called a few thousand times in each, all answers
// equal to the main thread's; and workers that end (by process.exit() inside
// the worker, by worker.terminate(), or because the process exits under them)
// never bring the process down. Each scenario runs in a child process, which
// must end with status 0 and no signal. The children's standard output (the
// `test` export writes its report there) goes to /dev/null; they report on
// file descriptor 3.

const fs = require('node:fs');
const { startNode } = require('./support/addon');

const WORKERS = 8;
const ROUNDS = 300; // rounds over the case table; every export has 10 cases, so 3,000 calls each

const SEED = '0123456789abcdef0123456789ABCDEF';
const OTHER_SEED = 'ZYXWVUTSRQPONMLKJIHGFEDCBA012345';

const plainText = (k) => `plain ${k} ${'p'.repeat(k * 5)}`;

// Ten cases per export, its error cases among them. Each entry is
// [export, argument maker]; the maker runs in the calling thread, so objects
// are made afresh there.
function caseTable() {
  const cases = [];
  const add = (name, make) => cases.push([name, make]);
  for (let k = 0; k < 10; k++) {
    add('getPK', () => (k % 2 ? [k] : []));
    add('md5', () => [[''], ['hello'], ['ünïcödé'], ['a\u0000b'], ['\uD83D\uDE00'], ['x'.repeat(1000)],
      ['7', 'extra'], [undefined], [5], []][k]);
    add('getPlaySignature', () => [k === 9 ? null : { b: k, a: 'A' + k, Z: [k, k + 1], [`k${k}`]: { k } }]);
    add('getScoreSignature', () => [k === 9 ? 'str' : Object.assign(Object.create({ inherited: k }), { n: k })]);
    add('getXD', () => (k === 9 ? [1, 2] : [k % 3 ? k : `first${k}`, `second ${'s'.repeat(k * 7)}`]));
    const seed = k % 2 ? SEED : OTHER_SEED;
    add('testRC6Encrypt', () => (k === 8 ? ['x', 'short'] : k === 9 ? ['', SEED] : [plainText(k), seed]));
    add('testRC6Decrypt', (ref) => (k === 8 ? ['QUJD', SEED] : k === 9 ? [5, SEED] : [ref.cipherTexts[k], seed]));
    const key = Buffer.from(Array.from({ length: 8 + k * 3 }, (_, i) => (i * 37 + k) & 255)).toString('base64');
    add('getSignKey', () => [k === 9 ? 'QQ==' : key]);
    const fourth = k === 9 ? { toString: () => 'obj' } : 'user';
    add('getChatroomSignKey', () => ['room' + k, k, k % 2 === 0, fourth].slice(0, 1 + (k % 4)));
    add('test', () => [[undefined, null, true, k, 'text', Symbol.for('s'), { k }, [k], () => k, 10n][k]]);
  }
  return cases;
}

// One call, as something comparable across threads.
function outcome(addon, name, args) {
  try {
    const value = addon[name](...args);
    if (name === 'test') return { same: Object.is(value, args[0]) };
    return { value };
  } catch (err) {
    return { error: `${err.name}: ${err.message}` };
  }
}

// Makes every call of the table `rounds` times and compares each answer with
// `ref.results`; without `ref.results`, collects the answers of one round.
function exercise(addon, rounds, ref) {
  const cases = caseTable();
  const shared = { cipherTexts: ref.cipherTexts };
  const results = [];
  let calls = 0;
  let mismatches = 0;
  let first = null;
  for (let r = 0; r < rounds; r++) {
    for (let c = 0; c < cases.length; c++) {
      const [name, make] = cases[c];
      const got = JSON.stringify(outcome(addon, name, make(shared)));
      calls++;
      if (ref.results) {
        if (got !== ref.results[c]) {
          mismatches++;
          if (!first) first = { name, case: c, got, want: ref.results[c] };
        }
      } else if (r === 0) {
        results.push(got);
      }
    }
  }
  return { calls, mismatches, first, results };
}

// ---------------------------------------------------------------------------
// Child side: `node workers.test.js --child <scenario>` and the workers it
// starts (`--worker`).
// ---------------------------------------------------------------------------

function report(data) {
  fs.writeSync(3, JSON.stringify(data) + '\n');
}

function workerMain() {
  const { parentPort, workerData } = require('node:worker_threads');
  const addon = require('./support/addon').load(workerData.addonPath);
  if (workerData.mode === 'compare') {
    const r = exercise(addon, workerData.rounds, workerData.ref);
    parentPort.postMessage({ calls: r.calls, mismatches: r.mismatches, first: r.first });
    return;
  }
  // Busy until ended from outside, or by its own process.exit() after `exitAfter` rounds.
  let rounds = 0;
  const step = () => {
    exercise(addon, 1, workerData.ref);
    rounds++;
    if (workerData.exitAfter && rounds >= workerData.exitAfter) process.exit(3);
    if (rounds === 1) parentPort.postMessage('busy');
    setImmediate(step);
  };
  step();
}

async function childMain(scenario) {
  const { Worker } = require('node:worker_threads');
  const addonPath = require('./support/addon').addonPath;
  const addon = require('./support/addon').load(addonPath);
  // The main thread's answers are the reference for every thread.
  const cipherTexts = [];
  for (let k = 0; k < 10; k++) {
    cipherTexts.push(addon.testRC6Encrypt(plainText(k), k % 2 ? SEED : OTHER_SEED));
  }
  const ref = { cipherTexts, results: exercise(addon, 1, { cipherTexts }).results };
  // Each worker with a promise of its first message, listened for from the start.
  const start = (data) => {
    const w = new Worker(__filename, { argv: ['--worker'], workerData: { addonPath, ref, ...data } });
    w.firstMessage = new Promise((resolve) => w.once('message', resolve));
    return w;
  };
  const ended = (w) => new Promise((resolve) => {
    w.on('error', (err) => resolve({ error: String(err && err.stack) }));
    w.on('exit', (code) => resolve({ code }));
  });

  if (scenario === 'compare') {
    const workers = Array.from({ length: WORKERS }, () => start({ mode: 'compare', rounds: ROUNDS }));
    const messages = workers.map((w) => w.firstMessage);
    const exits = workers.map(ended);
    // The main thread calls too while the workers run.
    const mine = exercise(addon, ROUNDS, ref);
    const got = await Promise.all(messages);
    const codes = await Promise.all(exits);
    report({ main: { calls: mine.calls, mismatches: mine.mismatches, first: mine.first }, workers: got, exits: codes });
    return;
  }

  if (scenario === 'ending') {
    // Four workers end themselves with process.exit() in the middle of their
    // calls, four are terminated from here while busy.
    const selfExit = Array.from({ length: 4 }, (_, i) => start({ mode: 'busy', exitAfter: 2 + i }));
    const terminated = Array.from({ length: 4 }, () => start({ mode: 'busy' }));
    const selfCodes = await Promise.all(selfExit.map(ended));
    await Promise.all(terminated.map((w) => w.firstMessage));
    const terminateCodes = await Promise.all(terminated.map((w) => w.terminate()));
    // The module still answers in this thread after all of that.
    const after = exercise(addon, 3, ref);
    report({ selfCodes, terminateCodes, after: { calls: after.calls, mismatches: after.mismatches, first: after.first } });
    return;
  }

  if (scenario === 'exit-busy') {
    // process.exit() while eight workers are in the middle of their calls.
    const workers = Array.from({ length: WORKERS }, () => start({ mode: 'busy' }));
    await Promise.all(workers.map((w) => w.firstMessage));
    report({ busy: workers.length });
    process.exit(0);
  }

  if (scenario === 'exit-natural') {
    // The main thread runs out of work while unreferenced workers are busy.
    const workers = Array.from({ length: WORKERS }, () => start({ mode: 'busy' }));
    await Promise.all(workers.map((w) => w.firstMessage));
    for (const w of workers) w.unref();
    report({ busy: workers.length });
    return;
  }
  throw new Error(`unknown scenario ${scenario}`);
}

// ---------------------------------------------------------------------------
// Test side.
// ---------------------------------------------------------------------------

function runScenario(scenario, timeoutMs) {
  const env = { ...process.env };
  if (scenario === 'exit-busy' && env.ASAN_OPTIONS !== undefined) {
    // process.exit() with workers still running: the host ends the process
    // without disposing of the workers' script heaps, which LeakSanitizer
    // would report in their hundreds. Leaks are checked in the other
    // scenarios, where every worker ends before the process does; memory
    // errors are still checked here.
    env.ASAN_OPTIONS += ':detect_leaks=0';
  }
  const options = { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'], timeout: timeoutMs, killSignal: 'SIGKILL' };
  return startNode([__filename, '--child', scenario], options, (child, resolve, reject) => {
    let err = '';
    let out = '';
    child.stderr.on('data', (d) => { err += d; });
    child.stdio[3].on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const lines = out.split('\n').filter(Boolean);
      resolve({ code, signal, stderr: err, reports: lines.map((l) => JSON.parse(l)) });
    });
  });
}

function defineTests() {
  const test = require('node:test');
  const assert = require('node:assert/strict');
  const timeout = 240_000;

  const checkExit = (r) => {
    assert.equal(r.signal, null, `the child was ended by ${r.signal}\n${r.stderr}`);
    assert.equal(r.code, 0, `the child ended with status ${r.code}\n${r.stderr}`);
  };

  test(`main thread and ${WORKERS} workers call every export at once and agree`, { timeout }, async () => {
    const r = await runScenario('compare', timeout - 10_000);
    checkExit(r);
    const [{ main, workers, exits }] = r.reports;
    assert.equal(main.mismatches, 0, `main thread disagrees with its own first answers: ${JSON.stringify(main.first)}`);
    assert.equal(workers.length, WORKERS);
    workers.forEach((w, i) => {
      assert.equal(w.mismatches, 0, `worker ${i} disagrees with the main thread: ${JSON.stringify(w.first)}`);
      assert.equal(w.calls, main.calls);
    });
    assert.deepEqual(exits, Array(WORKERS).fill({ code: 0 }));
    console.log(`workers: ${main.calls * (WORKERS + 1)} calls in ${WORKERS + 1} threads, all answers equal`);
  });

  test('workers that end by process.exit() or terminate() mid-call leave the module working', { timeout }, async () => {
    const r = await runScenario('ending', timeout - 10_000);
    checkExit(r);
    const [{ selfCodes, terminateCodes, after }] = r.reports;
    assert.deepEqual(selfCodes, [{ code: 3 }, { code: 3 }, { code: 3 }, { code: 3 }]);
    assert.deepEqual(terminateCodes, [1, 1, 1, 1]);
    assert.equal(after.mismatches, 0, JSON.stringify(after.first));
  });

  for (const scenario of ['exit-busy', 'exit-natural']) {
    test(`the process exits cleanly while workers are busy (${scenario})`, { timeout }, async () => {
      const r = await runScenario(scenario, timeout - 10_000);
      checkExit(r);
      assert.deepEqual(r.reports, [{ busy: WORKERS }]);
    });
  }
}

if (process.argv[2] === '--worker') {
  workerMain();
} else if (process.argv[2] === '--child') {
  childMain(process.argv[3]).catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
} else {
  defineTests();
}
