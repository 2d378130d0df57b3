'use strict';
// Soak: four million mixed calls of all ten exports, errors included, in one
// child process. After a warm-up (a quarter of the calls) the rest run in
// twelve equal intervals; after each, a full collection and a reading of the
// native resident memory: the resident size less what the script heap has
// committed, so that the heap growing or shrinking does not count. A leak
// grows every interval by about the same amount; a host's one-time step (some
// hosts take a block of resident memory once, well after start-up) lands in
// one interval. So the test judges the median growth of the intervals after
// the first: it must stay under 2 bytes a call (64 under ASan, see below).
// Prints the call rate and every interval's figure. soak-control.test.js
// proves that it fails a real leak.
//
// The child's standard output, where `test` writes its report, goes to
// /dev/null; `test` is also called less often than the others. Runs under
// Node, Bun and Deno (each is started with its own flags for a full
// collection).
//
// Under the ASan build (TESSAVO_ADDON_PATH names it, or the ASan runtime is
// preloaded) a tenth of the calls is made, with ASan's quarantine of freed
// blocks kept small so that the resident size still means something.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { nodeCommand } = require('./support/addon');

const underAsan = /asan/i.test(process.env.TESSAVO_ADDON_PATH || '') || /libasan/.test(process.env.LD_PRELOAD || '');
const CALLS = underAsan ? 400_000 : 4_000_000;
const WARMUP = CALLS / 4;
const INTERVALS = 12;
// Without a leak, the median stays within about half a byte a call on every
// host; a leak of one small block (a 32-byte chunk) on every tenth call gives
// over 3. Under ASan its allocator's caches move the resident size by up to
// about 20 bytes a call over intervals this short, so only a gross leak is
// judged here; leaks are LeakSanitizer's to find in that run.
const LIMIT_PER_CALL = underAsan ? 64 : 2; // bytes

// The median growth of the intervals after the first, and what it comes to
// per call.
function judge(natives, callsPerInterval) {
  const growth = natives.slice(1).map((n, i) => n - natives[i]);
  const later = growth.slice(1).sort((a, b) => a - b);
  const mid = later.length >> 1;
  const median = later.length % 2 ? later[mid] : (later[mid - 1] + later[mid]) / 2;
  return { growth, median, perCall: median / callsPerInterval };
}

function childMain(total, warmup, intervals) {
  const addon = require('./support/addon').load();
  const seed = '0123456789abcdef0123456789ABCDEF';
  const cipherTexts = Array.from({ length: 16 }, (_, k) => addon.testRC6Encrypt(`soak text ${k} ${'t'.repeat(k * 3)}`, seed));
  const keys = Array.from({ length: 16 }, (_, k) => Buffer.from(Array.from({ length: 8 + k }, (_, i) => i * k)).toString('base64'));
  const params = Array.from({ length: 16 }, (_, k) => ({ id: k, name: `Name${k}`, list: [k, k + 1], Z: k % 2 === 0 }));
  const fail = (f) => {
    try {
      f();
    } catch {
      return;
    }
    throw new Error('the call was expected to throw');
  };

  // One call of the mix; every eighth call of an export takes its error path.
  function call(i) {
    const k = i & 15;
    const bad = (i >> 4) % 8 === 7;
    switch (i % 10) {
      case 0: return addon.getPK();
      case 1: return bad ? fail(() => addon.md5(k)) : addon.md5(`message ${i}`);
      case 2: return bad ? fail(() => addon.getPlaySignature(null)) : addon.getPlaySignature(params[k]);
      case 3: return bad ? fail(() => addon.getScoreSignature()) : addon.getScoreSignature({ ...params[k], i });
      case 4: return bad ? fail(() => addon.getXD(i, i)) : addon.getXD(i, `x${k}`);
      case 5: return bad ? fail(() => addon.testRC6Decrypt('QUJD', seed)) : addon.testRC6Decrypt(cipherTexts[k], seed);
      case 6: return bad ? fail(() => addon.testRC6Encrypt('text', 'short seed')) : addon.testRC6Encrypt(`plain ${i}`, seed);
      case 7: return bad ? fail(() => addon.getSignKey('QQ==')) : addon.getSignKey(keys[k]);
      case 8: return addon.getChatroomSignKey(`room${k}`, i, bad ? { toString: () => 'x' } : true, 'user');
      default: return i % 1000 === 9 ? addon.test(bad ? { k } : k) : addon.md5('');
    }
  }

  const collect = typeof globalThis.gc === 'function' ? globalThis.gc : () => globalThis.Bun.gc(true);
  const native = () => {
    for (let g = 0; g < 4; g++) collect();
    const m = process.memoryUsage();
    return { rss: m.rss, heap: m.heapTotal, native: m.rss - m.heapTotal };
  };
  for (let i = 0; i < warmup; i++) call(i);
  const readings = [native()];
  const each = Math.floor((total - warmup) / intervals);
  const started = process.hrtime.bigint();
  for (let n = 0, i = warmup; n < intervals; n++) {
    for (const end = i + each; i < end; i++) call(i);
    readings.push(native());
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  fs.writeFileSync(process.argv[6], JSON.stringify({ calls: warmup + each * intervals, each, seconds, readings }));
}

// The host's command for a child that can force a full collection.
function childCommand(args) {
  if (globalThis.Deno) return [process.execPath, ['run', '-A', '--v8-flags=--expose-gc,--max-semi-space-size=1', __filename, ...args]];
  if (globalThis.Bun) return [process.execPath, [__filename, ...args]];
  return nodeCommand(['--expose-gc', '--max-semi-space-size=1', __filename, ...args]);
}

function defineTests() {
  const test = require('node:test');
  const assert = require('node:assert/strict');
  const os = require('node:os');
  const path = require('node:path');

  // Under qemu's user-mode emulation the host reads its resident size as 0,
  // and the emulating process's own count (its code translations included)
  // grows by a few bytes a call of its own: a leak cannot be told there, so
  // the test says so and is skipped rather than passing on zeros.
  const noResident = process.memoryUsage().rss === 0
    && 'this host reads its resident memory as 0 (as under emulation): a leak cannot be judged here';
  test(`${CALLS.toLocaleString('en-US')} mixed calls: native resident memory grows by less than ${LIMIT_PER_CALL} bytes a call`,
    { timeout: 300_000, skip: noResident }, async () => {
      const env = { ...process.env };
      if (underAsan) env.ASAN_OPTIONS = `${env.ASAN_OPTIONS ? `${env.ASAN_OPTIONS}:` : ''}quarantine_size_mb=1`;
      const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-soak-'));
      const out = path.join(tmp, 'readings.json');
      const child = spawn(...childCommand(['--child', String(CALLS), String(WARMUP), String(INTERVALS), out]), {
        stdio: ['ignore', 'ignore', 'pipe'],
        env,
        timeout: 280_000,
        killSignal: 'SIGKILL',
      });
      let err = '';
      child.stderr.on('data', (d) => { err += d; });
      const [code, signal] = await new Promise((resolve, reject) => {
        child.on('error', reject);
        child.on('close', (c, s) => resolve([c, s]));
      });
      const text = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
      fs.rmSync(tmp, { recursive: true, force: true });
      assert.equal(signal, null, `the soak child was ended by ${signal}\n${err}`);
      assert.equal(code, 0, `the soak child ended with status ${code}\n${err}`);
      const r = JSON.parse(text);
      const natives = r.readings.map((x) => x.native);
      const v = judge(natives, r.each);
      const mib = (n) => (n / 1024 / 1024).toFixed(2);
      const first = r.readings[0];
      const last = r.readings[r.readings.length - 1];
      assert.ok(r.readings.every((x) => x.rss > 0), 'the child read its resident memory as 0: nothing to judge');
      console.log(`soak: ${r.calls.toLocaleString('en-US')} calls, ${Math.round((r.each * INTERVALS) / r.seconds).toLocaleString('en-US')} ` +
        `calls/s after warm-up${underAsan ? ' (ASan build)' : ''}; rss ${mib(first.rss)} -> ${mib(last.rss)} MiB, ` +
        `heap ${mib(first.heap)} -> ${mib(last.heap)} MiB; native growth per interval of ${r.each.toLocaleString('en-US')} calls (MiB): ` +
        `${v.growth.map(mib).join(' ')}; median of the later ones ${mib(v.median)} MiB, ${v.perCall.toFixed(3)} bytes a call`);
      assert.ok(v.perCall < LIMIT_PER_CALL,
        `native resident memory grew by ${v.perCall.toFixed(2)} bytes a call (median of the later intervals: ` +
        `${mib(v.median)} MiB per ${r.each} calls; every interval: ${v.growth.map(mib).join(' ')} MiB)`);
    });
}

if (process.argv[2] === '--child') {
  childMain(Number(process.argv[3]), Number(process.argv[4]), Number(process.argv[5]));
} else {
  defineTests();
}
