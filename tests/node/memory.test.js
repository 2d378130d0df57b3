'use strict';
// No piece of a plain constant is left anywhere in the memory of a process
// that has used the module: after thousands of ordinary calls, after calls
// that fail midway (a throwing getter or proxy trap during a signature, a too
// short sign key, throwing conversions in getChatroomSignKey and getXD), and
// after calls in worker threads, some of which have ended. A child process
// loads the module (and never the settings file), does all that, then stops;
// this process reads all of the child's readable memory through /proc and
// searches it for every 12-byte window of every constant, as is and
// lowercased (a signature lowercases its constant).
//
// The script's own secrets are searched for too: workers hand texts of
// their own making to every function that reads script text (seeds,
// refused ones and long ones among them, long arguments, values and names
// of a parameter object), and no window of their UTF-8 form may be left
// either. They are made of characters from U+00A0 to U+00FF, which the host
// keeps one byte a character; their UTF-8 form takes two, so it exists only
// where a read for the module wrote it.
//
// Two controls show that the search can fail: the child keeps a random marker
// of its own making alive and the scan must find it; and the control module,
// built with every wipe compiled out (support/control.js), must be caught
// leaving pieces of the constants and of the script's secrets behind.
//
// For the WebAssembly build each thread's instance has a memory of its own,
// where the module's buffers live: each thread writes its instance's memory
// to a file once its calls are done, and those are searched too (and must all
// be there); the control then is the WebAssembly build without wipes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawn } = require('node:child_process');

const os = require('node:os');
const path = require('node:path');
const { root, addonPath, nodeCommand } = require('./support/addon');
const { plainConstants } = require('./support/builtin-settings');
const { ensureControl, controlSettingsPath } = require('./support/control');
const { isWasm, ensureWasmControl } = require('./support/wasm');

const CHUNK = 4 * 1024 * 1024;
const WINDOW = 12;

// Runs in the child, in the main thread and in workers: loading the module
// (a WebAssembly one through its loader) and writing its instance's memory
// to a file of the folder TESSAVO_MEMORY_DUMPS (a native module has none).
const loading = `
const load = (p) => (p.endsWith('.wasm') ? require(${JSON.stringify(path.join(root, 'lib', 'trust', 'wasm-module.js'))})
  .loadWasmModule(p) : require(p));
function dumpMemory(addon, name) {
  const memory = require(${JSON.stringify(path.join(root, 'lib', 'trust', 'wasm-module.js'))}).wasmMemoryOf(addon);
  if (memory) require('node:fs').writeFileSync(require('node:path').join(process.env.TESSAVO_MEMORY_DUMPS, name),
    new Uint8Array(memory.buffer));
}
`;

// Runs in the child, in the main thread and in workers. It must not hold a
// plain constant: it knows only the module's path.
const work = `${loading}
function work(addon, rounds) {
  const attempt = (fn) => { try { fn(); } catch {} };
  const throwing = { toString() { throw new Error('conversion'); } };
  for (let i = 0; i < rounds; i++) {
    const params = { id: i, name: 'Name' + i, list: [i, i + 1] };
    addon.getPlaySignature(params);
    addon.getScoreSignature(params);
    addon.getChatroomSignKey('room' + i, i, true, 'user');
    addon.getXD(i, 'x' + i);
    addon.getSignKey('AAECAwQFBgcICQoLDA0ODw==');
    attempt(() => addon.getPlaySignature({ a: i, get b() { throw new Error('getter'); }, c: 2 }));
    attempt(() => addon.getScoreSignature({ a: i, b: { toString() { throw new Error('value'); } } }));
    attempt(() => addon.getPlaySignature(new Proxy({ a: i }, { ownKeys() { throw new Error('ownKeys'); } })));
    attempt(() => addon.getScoreSignature(new Proxy({ a: i, b: 2 }, { get() { throw new Error('get'); } })));
    attempt(() => addon.getPlaySignature(new Proxy({ a: i }, {
      getOwnPropertyDescriptor() { throw new Error('descriptor'); } })));
    attempt(() => addon.getPlaySignature(5));
    attempt(() => addon.getScoreSignature());
    attempt(() => addon.getSignKey('AA'));
    attempt(() => addon.getChatroomSignKey('a', 'b', 'c', throwing));
    attempt(() => addon.getChatroomSignKey('a', Symbol('s')));
    attempt(() => addon.getXD(throwing, 'x'));
    attempt(() => addon.getXD(Symbol('s'), 'x'));
    attempt(() => addon.getXD('a', 5));
  }
}
`;

// The secret workers' uses (see secretScript below): those whose secrets no
// piece of may be left, and those that still leave pieces (the second test).
const settledUses = ['cipher', 'refusedSeed', 'refusedLongSeed', 'xd', 'chatroom', 'digest', 'signature'];
const openUses = ['longXd'];
const secretUses = [...settledUses, ...openUses];

const childScript = `
'use strict';
const crypto = require('node:crypto');
const { Worker } = require('node:worker_threads');
${work}
// The last argument: hosts that run -e scripts under a file name of their own
// (Deno) put that name first.
const modulePath = process.argv[process.argv.length - 1];
const addon = load(modulePath);

// Workers: two do their calls and end, one does them and stays. The one that
// stays ends with one ordinary call of each function and then only waits on
// a shared flag: nothing more runs on its thread, so nothing of its own
// reuses the memory those last calls freed. What they leave there (with a
// module that does not wipe) is still there when the process is stopped.
const workerScript = ${JSON.stringify(`${work}
const { parentPort, workerData } = require('node:worker_threads');
const addon = load(workerData.modulePath);
work(addon, 1000);
if (workerData.flag) {
  const flag = new Int32Array(workerData.flag);
  const params = { id: 1, name: 'Name1', list: [1, 2] };
  addon.getPlaySignature(params);
  addon.getScoreSignature(params);
  addon.getChatroomSignKey('room1', 1, true, 'user');
  addon.getXD(1, 'x1');
  dumpMemory(addon, 'worker-stayed');
  Atomics.store(flag, 0, 1);
  for (;;) Atomics.wait(flag, 0, 1);
}
parentPort.postMessage('done');
`)};
const stayFlag = new SharedArrayBuffer(4);
const stayed = new Int32Array(stayFlag);
const workers = [false, false, true].map((stay) => new Promise((resolve, reject) => {
  const w = new Worker(workerScript, { eval: true, workerData: { modulePath, flag: stay ? stayFlag : null } });
  if (stay) {
    const poll = () => (Atomics.load(stayed, 0) === 1 ? resolve() : setTimeout(poll, 5));
    poll();
    w.unref();
  } else {
    w.on('message', () => w.once('exit', resolve));
  }
  w.on('error', reject);
}));

work(addon, 2000);
// Secret workers: each makes secrets of its own, tells them, hands them to
// the module in one use, and then only waits, like the worker that stays:
// its stack keeps what that use left on it, which no later call of another
// use can overwrite (or wipe in passing).
const secretScript = ${JSON.stringify(`${loading}
const crypto = require('node:crypto');
const { parentPort, workerData } = require('node:worker_threads');
const addon = load(workerData.modulePath);
// Random characters from U+00A0 to U+00FF (two UTF-8 bytes each), and two
// ASCII letters where a 32-byte seed needs them.
const secretOf = (characters, tail = '') =>
  String.fromCharCode(...Array.from(crypto.randomBytes(characters), (byte) => 0xa0 + (byte % 0x60))) + tail;
const attempt = (fn) => { try { fn(); } catch {} };
const uses = {
  cipher: [{ seed: secretOf(15, 'kq'), plain: secretOf(40) }, (s) => {
    addon.testRC6Decrypt(addon.testRC6Encrypt(s.plain, s.seed), s.seed);
  }],
  refusedSeed: [{ plain: secretOf(30), seed: secretOf(20) }, (s) => attempt(() => addon.testRC6Encrypt(s.plain, s.seed))],
  refusedLongSeed: [{ seed: secretOf(1500) }, (s) => {
    attempt(() => addon.testRC6Encrypt('x', s.seed));
    attempt(() => addon.testRC6Decrypt('AAAAAAAAAAAAAAAAAAAAAA==', s.seed));
  }],
  xd: [{ first: secretOf(30), second: secretOf(60) }, (s) => addon.getXD(s.first, s.second)],
  longXd: [{ first: secretOf(1500), second: secretOf(90) }, (s) => addon.getXD(s.first, s.second)],
  chatroom: [{ short: secretOf(30), long: secretOf(400) }, (s) => addon.getChatroomSignKey(s.short, 1, s.long, 'u')],
  digest: [{ text: secretOf(300) }, (s) => addon.md5(s.text)],
  signature: [{ value: secretOf(50), longValue: secretOf(1500), name: secretOf(20), longName: secretOf(900) },
    (s) => addon.getPlaySignature({ a: s.value, b: s.longValue, [s.name]: 1, [s.longName]: 2 })],
};
const [secrets, use] = uses[workerData.use];
parentPort.postMessage(Object.fromEntries(Object.entries(secrets)
  .map(([k, v]) => [workerData.use + '.' + k, Buffer.from(v, 'utf16le').toString('hex')])));
use(secrets);
dumpMemory(addon, 'worker-' + workerData.use);
const flag = new Int32Array(workerData.flag);
Atomics.store(flag, workerData.index, 1);
for (;;) Atomics.wait(flag, workerData.index, 1);
`)};
const secretUses = ${JSON.stringify(secretUses)};
const usedFlag = new SharedArrayBuffer(4 * secretUses.length);
const used = new Int32Array(usedFlag);
const secretWorkers = secretUses.map((use, index) => new Promise((resolve, reject) => {
  const w = new Worker(secretScript, { eval: true, workerData: { modulePath, use, index, flag: usedFlag } });
  let told = null;
  w.once('message', (secrets) => { told = secrets; });
  const poll = () => (Atomics.load(used, index) === 1 && told ? resolve(told) : setTimeout(poll, 5));
  poll();
  w.unref();
  w.on('error', reject);
}));

Promise.all([...workers, ...secretWorkers]).then((results) => {
  global.gc?.();
  const secrets = JSON.stringify(Object.assign({}, ...results.slice(workers.length)));
  const marker = crypto.randomBytes(32).toString('hex');
  global.keptMarker = Buffer.from(marker, 'latin1');
  dumpMemory(addon, 'main');
  process.stdout.write('secrets ' + secrets + '\\n');
  process.stdout.write('ready ' + marker + '\\n');
  setInterval(() => {}, 1000);
}, (err) => {
  process.stderr.write(String(err && err.stack || err) + '\\n');
  process.exit(1);
});
`;

function startChild(modulePath, dumps) {
  const child = spawn(...nodeCommand(['--expose-gc', '-e', childScript, modulePath]), {
    stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, TESSAVO_MEMORY_DUMPS: dumps },
  });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('latin1');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^secrets (.*)\nready ([0-9a-f]{64})\n/m.exec(out);
      if (m) {
        const secrets = Object.entries(JSON.parse(m[1]))
          .map(([label, hex]) => [label, Buffer.from(Buffer.from(hex, 'hex').toString('utf16le'), 'utf8')]);
        resolve({ marker: m[2], secrets });
      }
    });
    child.on('exit', (code, signal) => reject(new Error(`child ended early (${code ?? signal})`)));
    child.on('error', reject);
  });
  return { child, ready };
}

function stateOf(pid) {
  // The state follows the parenthesised command name in /proc/<pid>/stat.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
}

async function waitStopped(pid) {
  for (let i = 0; i < 200 && stateOf(pid) !== 'T'; i++) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(stateOf(pid), 'T', 'the child did not stop');
}

function readableRegions(pid) {
  const regions = [];
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'latin1').split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+)\s+\S+\s+\S+\s+\S+\s*(.*)$/.exec(line);
    if (!m || m[3][0] !== 'r') continue;
    const name = m[4].trim();
    if (name === '[vvar]' || name === '[vsyscall]' || name.startsWith('[vvar')) continue;
    regions.push({ start: BigInt(`0x${m[1]}`), end: BigInt(`0x${m[2]}`), name });
  }
  return regions;
}

// The needles: the marker, every WINDOW-byte window of every constant, as
// is and lowercased, each labelled with the constant's name, and every
// window of the UTF-8 form of the script's secrets (a signature lowercases
// nothing of theirs: they have no ASCII capitals).
function needlesOf(constants, marker, secrets) {
  const needles = [['marker', Buffer.from(marker, 'latin1')]];
  for (const [name, bytes] of secrets) {
    for (let at = 0; at + WINDOW <= bytes.length; at++) {
      needles.push([`script secret ${name}`, bytes.subarray(at, at + WINDOW)]);
    }
  }
  for (const [name, constant] of Object.entries(constants)) {
    for (const [form, bytes] of [['', Buffer.from(constant, 'utf8')],
      [' lowercased', Buffer.from(constant.toLowerCase(), 'utf8')]]) {
      for (let at = 0; at + WINDOW <= bytes.length; at++) {
        needles.push([`${name}${form}`, bytes.subarray(at, at + WINDOW)]);
      }
    }
  }
  return needles;
}

// Searches every readable region for every needle (each at least 4 bytes) in
// one pass: the first two bytes at each position pick the needles that may
// start there. Consecutive reads overlap by the longest needle less one byte,
// so a match across two reads is found.
function matcherOf(needles) {
  const byPrefix = new Map();
  for (const needle of needles) {
    const key = needle[1][0] | (needle[1][1] << 8);
    if (!byPrefix.has(key)) byPrefix.set(key, []);
    byPrefix.get(key).push(needle);
  }
  const maybe = new Uint8Array(65536);
  for (const key of byPrefix.keys()) maybe[key] = 1;
  // Adds to found (label to places) each needle in view; placeOf(i) names the place of byte i.
  const search = (view, found, placeOf) => {
    const end = view.length - 1;
    for (let i = 0; i < end; i++) {
      if (maybe[view[i] | (view[i + 1] << 8)] === 0) continue;
      for (const [label, needle] of byPrefix.get(view[i] | (view[i + 1] << 8))) {
        if (i + needle.length <= view.length && view.compare(needle, 0, needle.length, i, i + needle.length) === 0) {
          found.get(label).add(placeOf(i));
        }
      }
    }
  };
  // Whether a run of zero bytes holds no place where a needle may start.
  const zerosHoldNone = maybe[0] === 0;
  return { search, overlap: Math.max(...needles.map(([, n]) => n.length)) - 1, zerosHoldNone };
}

// The same search over the files in `dir` (the instances' memories).
function scanFiles(dir, needles, found) {
  const { search } = matcherOf(needles);
  const files = fs.readdirSync(dir);
  for (const name of files) search(fs.readFileSync(path.join(dir, name)), found, (i) => `instance memory ${name} @0x${i.toString(16)}`);
  return files;
}

function scan(pid, needles) {
  const { search, overlap, zerosHoldNone } = matcherOf(needles);
  const found = new Map(needles.map(([label]) => [label, new Set()]));
  const buffer = Buffer.alloc(CHUNK + overlap);
  const zeros = Buffer.alloc(CHUNK);
  const fd = fs.openSync(`/proc/${pid}/mem`, 'r');
  let bytesRead = 0;
  try {
    for (const region of readableRegions(pid)) {
      let kept = 0; // bytes at the front of buffer carried over from the last read
      for (let pos = region.start; pos < region.end;) {
        const want = Number(region.end - pos < BigInt(CHUNK) ? region.end - pos : BigInt(CHUNK));
        let got;
        try {
          got = fs.readSync(fd, buffer, kept, want, pos);
        } catch {
          break; // a region the kernel will not hand over
        }
        if (got <= 0) break;
        bytesRead += got;
        const view = buffer.subarray(0, kept + got);
        // Memory never written reads as zero bytes, most of what a newer
        // node has readable: where no needle starts with two of them, only
        // the bytes carried over can start one, and the search needs no more
        // than those and the longest needle's length after them.
        const blank = zerosHoldNone && view.subarray(kept).equals(zeros.subarray(0, got));
        search(blank ? view.subarray(0, Math.min(view.length, kept + overlap)) : view, found,
          (i) => `${region.name || 'anonymous'} @0x${(pos - BigInt(kept) + BigInt(i)).toString(16)}`);
        kept = Math.min(overlap, view.length);
        view.copy(buffer, 0, view.length - kept);
        pos += BigInt(got);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return { found, bytesRead };
}

function canReadMemory() {
  try {
    fs.closeSync(fs.openSync(`/proc/${process.pid}/mem`, 'r'));
    return true;
  } catch {
    return false;
  }
}

const skip = process.platform !== 'linux'
  ? 'reads process memory through /proc (Linux only)'
  : !canReadMemory() ? '/proc/<pid>/mem cannot be opened here' : false;

// Whether the process `pid` is still there and stopped.
function stillStopped(pid) {
  try {
    return stateOf(pid) === 'T';
  } catch {
    return false;
  }
}

// Runs the child on modulePath, stops it, and returns what the scan found of
// the constants and of the script's secrets (label to places), or null when
// the memory cannot be read. A child that ends during the scan (on a loaded
// machine the kernel may kill it for memory) leaves a scan that read only
// part of its memory, which proves nothing either way: it is done again with
// a new child, once.
async function leftovers(t, modulePath, constants) {
  for (let attempt = 1; ; attempt++) {
    const result = await scanChild(t, modulePath, constants);
    if (result.complete) return result.found;
    assert.ok(attempt < 2, 'the child ended during the scan twice');
    t.diagnostic('the child ended during the scan: once more with a new child');
  }
}

async function scanChild(t, modulePath, constants) {
  const dumps = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-memory-'));
  const { child, ready } = startChild(modulePath, dumps);
  try {
    const { marker, secrets } = await ready;
    process.kill(child.pid, 'SIGSTOP');
    await waitStopped(child.pid);
    let result;
    try {
      result = scan(child.pid, needlesOf(constants, marker, secrets));
    } catch (e) {
      if (e.code === 'EPERM' || e.code === 'EACCES') {
        t.skip(`no right to read the memory of another process (${e.code})`);
        return { complete: true, found: null };
      }
      throw e;
    }
    const { found: places, bytesRead } = result;
    t.diagnostic(`scanned ${(bytesRead / 1048576).toFixed(1)} MiB of the child's memory`);
    if (!stillStopped(child.pid)) return { complete: false };
    if (isWasm(modulePath)) {
      const read = scanFiles(dumps, needlesOf(constants, marker, secrets), places);
      assert.equal(read.length, 2 + secretUses.length, `the memory of every instance: ${read}`);
    }
    // A match in the overlap is seen twice; each place counts once.
    const found = new Map([...places].map(([label, at]) => [label, [...at]]));
    assert.ok(found.get('marker').length > 0, 'the scan did not find the marker the child holds');
    found.delete('marker');
    return { complete: true, found: new Map([...found].filter(([, places]) => places.length > 0)) };
  } finally {
    child.kill('SIGKILL');
    fs.rmSync(dumps, { recursive: true, force: true });
  }
}

const describe = (found) => [...found].map(([label, places]) => `${label}: ${places.length} windows, `
  + `e.g. at ${places.slice(0, 2).join(', ')}`);

// The real module is run and scanned once, for both tests below.
let realRun = null;
const realLeftovers = (t) => {
  realRun ??= leftovers(t, addonPath, plainConstants);
  return realRun;
};
const isSecretOf = (uses) => (label) => uses.some((use) => label.startsWith(`script secret ${use}.`));
// Bun's own read of a script string leaves pieces of the text on its stack
// now and then (some 26 bytes of a 3000-byte seed, with the module's room
// wiped in full), so there only the constants are held to the rule: the
// script's secrets are checked where the host writes a string straight into
// the module's room.
const hostKeepsTexts = Boolean(globalThis.Bun);

test('no piece of a plain constant or of a script\'s secret is left in the memory of a process using the module',
  { skip, timeout: 120000 }, async (t) => {
    const found = await realLeftovers(t);
    if (!found) return;
    const left = new Map([...found].filter(([label]) => (hostKeepsTexts ? !label.startsWith('script secret')
      : !isSecretOf(openUses)(label))));
    if (hostKeepsTexts) t.diagnostic('the script\'s secrets are not checked under Bun: its string reads keep pieces');
    assert.equal(left.size, 0, `pieces found in the child's memory:\n${describe(left).join('\n')}`);
  });

// A long text that getXD enciphers runs through the cipher's block engines;
// an earlier form of them left about 14 bytes of it on the stack. Under Bun
// the host's own string reads keep pieces of script texts (above), so the
// check is Node's and Deno's.
test('no piece of a script\'s secret is left after getXD enciphers a long text',
  { skip: skip || (hostKeepsTexts && 'Bun\'s own string reads keep pieces of script texts'), timeout: 120000 },
  async (t) => {
    const found = await realLeftovers(t);
    if (!found) return;
    const left = new Map([...found].filter(([label]) => isSecretOf(openUses)(label)));
    assert.equal(left.size, 0, `pieces found in the child's memory:\n${describe(left).join('\n')}`);
  });

test('control: the module without its wipes is caught leaving pieces of constants and of the script\'s secrets', { skip, timeout: 300000 },
  async (t) => {
    const controlPath = isWasm(addonPath) ? ensureWasmControl() : ensureControl();
    const settings = JSON.parse(fs.readFileSync(controlSettingsPath, 'utf8'));
    const constants = Object.fromEntries(['playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant']
      .map((k) => [k, settings[k]]));
    const found = await leftovers(t, controlPath, constants);
    if (!found) return;
    for (const line of describe(found)) t.diagnostic(`found in the control: ${line}`);
    const labels = [...found.keys()];
    assert.ok(labels.some((l) => !l.startsWith('script secret')), 'the scan found no constant in the control module');
    assert.ok(labels.some((l) => l.startsWith('script secret')),
      'the scan found no secret of the script in the control module');
  });
