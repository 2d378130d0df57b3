'use strict';
// Soak: a million mixed calls of all ten exports, errors included, in one
// child process started with --expose-gc. After a warm-up, the resident
// memory (after a full collection) may grow by less than 8 MiB. Prints the
// call rate and the growth. The child's standard output, where `test` writes
// its report, goes to /dev/null; `test` is also called less often than the
// others.
//
// Under the ASan build (TESSAVO_ADDON_PATH names it, or the ASan runtime is
// preloaded) a tenth of the calls is made, with ASan's quarantine of freed
// blocks kept small so that the resident size still means something.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { nodeCommand } = require('./support/addon');

const LIMIT = 8 * 1024 * 1024;
const underAsan = /asan/i.test(process.env.TESSAVO_ADDON_PATH || '') || /libasan/.test(process.env.LD_PRELOAD || '');
const CALLS = underAsan ? 100_000 : 1_000_000;
const WARMUP = CALLS / 10;

function childMain(total, warmup) {
  const addon = require(require('./support/addon').addonPath);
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

  const settle = () => {
    for (let g = 0; g < 4; g++) global.gc();
    return process.memoryUsage().rss;
  };
  for (let i = 0; i < warmup; i++) call(i);
  const before = settle();
  const started = process.hrtime.bigint();
  for (let i = warmup; i < total; i++) call(i);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const after = settle();
  fs.writeSync(3, JSON.stringify({ calls: total, measured: total - warmup, seconds, before, after }) + '\n');
}

function defineTests() {
  const test = require('node:test');
  const assert = require('node:assert/strict');

  test(`${CALLS.toLocaleString('en-US')} mixed calls: resident memory grows by less than 8 MiB after warm-up`,
    { timeout: 300_000 }, async () => {
      const env = { ...process.env };
      if (underAsan) env.ASAN_OPTIONS = `${env.ASAN_OPTIONS ? `${env.ASAN_OPTIONS}:` : ''}quarantine_size_mb=1`;
      const child = spawn(...nodeCommand(['--expose-gc', '--max-semi-space-size=1', __filename, '--child', String(CALLS), String(WARMUP)]), {
        stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
        env,
        timeout: 280_000,
        killSignal: 'SIGKILL',
      });
      let err = '';
      let out = '';
      child.stderr.on('data', (d) => { err += d; });
      child.stdio[3].on('data', (d) => { out += d; });
      const [code, signal] = await new Promise((resolve, reject) => {
        child.on('error', reject);
        child.on('close', (c, s) => resolve([c, s]));
      });
      assert.equal(signal, null, `the soak child was ended by ${signal}\n${err}`);
      assert.equal(code, 0, `the soak child ended with status ${code}\n${err}`);
      const r = JSON.parse(out);
      const growth = r.after - r.before;
      const mib = (n) => (n / 1024 / 1024).toFixed(2);
      console.log(`soak: ${r.calls.toLocaleString('en-US')} calls, ${Math.round(r.measured / r.seconds).toLocaleString('en-US')} ` +
        `calls/s after warm-up; rss ${mib(r.before)} MiB -> ${mib(r.after)} MiB, growth ${mib(growth)} MiB` +
        `${underAsan ? ' (ASan build)' : ''}`);
      assert.ok(growth < LIMIT, `resident memory grew by ${mib(growth)} MiB over ${r.measured} calls`);
    });
}

if (process.argv[2] === '--child') {
  childMain(Number(process.argv[3]), Number(process.argv[4]));
} else {
  defineTests();
}
