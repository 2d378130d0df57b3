#!/usr/bin/env node
// Benchmark of the module against its peers and its floors, in one run.
//
//   npm run bench                 build, then measure and print
//   npm run bench -- --no-build   measure what is already built
//   npm run bench -- --quick      the comparison table, absolute figures and loading only
//   npm run bench -- --loading    the cost of loading only
//
// Builds the module together with the bench-only floor add-on into
// build/bench (cmake-js), and the core benchmark into build/bench-core (plain
// CMake, Release). Prints:
//   1. the comparison table: figure | module | other | ratio | target | met?
//      ratio = other's time / module's time, so above 1 the module is faster;
//   2. absolute figures (calls/s, MB/s);
//   3. scaling with the number of properties and the input size;
//   4. the output of the core benchmark (Google Benchmark);
//   5. the cost of loading, against the bare `require` of the module file
//      that each loads: `require('tessavo-addon')` in an app that declares
//      nothing (the package laid out as an install leaves it, the prebuilt
//      file checked against its shipped digest), and `require('#tessavo')`,
//      the app's own entry, in an app that declares its own values (its
//      module made by `tessavo-addon build`, the settings file gone as in a
//      shipped app; and, as a report, with it there), the median of 30 whole
//      processes each, pinned to one core with taskset;
//   6. the WebAssembly build (build/wasm32-wasi) against the native module in
//      the same run: each hot path as the ratio native time / WebAssembly
//      time, and its loading against the native file's.
//
// Method: every case is warmed up first; module and peer are sampled in
// alternating rounds (the order swapped every round); each sample times a
// batch of calls sized to a fixed duration with process.hrtime.bigint(); the
// figure is the median over the rounds. Every result is kept in a sink so no
// call can be dropped. Figures are printed, never asserted.
'use strict';

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const benchBuild = path.join(root, 'build', 'bench');
const coreBuild = path.join(root, 'build', 'bench-core');
// The build's job count is the scripts' one count (TESSAVO_JOBS, else the cores).
const jobs = String(require('../scripts/jobs').jobs());
const args = new Set(process.argv.slice(2));

// ---------------------------------------------------------------------------
// Build
// ---------------------------------------------------------------------------

function run(cmd, cmdArgs, { quiet = true } = {}) {
  const shown = [path.basename(cmd), ...cmdArgs.map((a) => (path.isAbsolute(a) ? path.relative(root, a) || '.' : a))];
  console.log(`$ ${shown.join(' ')}`);
  const result = spawnSync(cmd, cmdArgs, {
    cwd: root,
    encoding: 'utf8',
    stdio: quiet ? 'pipe' : 'inherit',
    maxBuffer: 64 * 1024 * 1024,
  });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    if (quiet) process.stderr.write(`${result.stdout || ''}${result.stderr || ''}`);
    throw new Error(`${shown[0]} ended with status ${result.status}`);
  }
  return result.stdout;
}

function build() {
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  run(process.execPath, [cmakeJs, 'compile', '--out', benchBuild, '--CDTESSAVO_BUILD_BENCH=ON']);
  run('cmake', ['-S', root, '-B', coreBuild, '-DTESSAVO_BUILD_BENCH=ON', '-DCMAKE_BUILD_TYPE=Release']);
  run('cmake', ['--build', coreBuild, '-j', jobs, '--target', 'tessavo_core_bench']);
  run(process.execPath, ['-e', `require(${JSON.stringify(path.join(root, 'tests', 'node', 'support', 'wasm.js'))}).buildWasm()`]);
}

// ---------------------------------------------------------------------------
// Measurement
// ---------------------------------------------------------------------------

let sink = 0;
function keep(value) {
  // Touches the result, so it has to exist; cheap and the same for all cases.
  sink = (sink + (value === null || value === undefined ? 1 : value.length | 0)) | 0;
}

// A case: a name and a function that makes `n` calls. Its loop keeps every
// result alive through keep().
function loopOf(fn) {
  return (n) => {
    let last;
    for (let i = 0; i < n; i++) last = fn();
    keep(last);
  };
}

function timeBatch(loop, n) {
  const start = process.hrtime.bigint();
  loop(n);
  return Number(process.hrtime.bigint() - start);
}

// Calls per sample, so that one sample lasts about `sampleNs`.
function calibrate(loop, sampleNs) {
  let n = 1;
  for (;;) {
    const t = timeBatch(loop, n);
    if (t >= sampleNs / 4 || n >= 1 << 26) {
      return Math.max(1, Math.round((n * sampleNs) / Math.max(t, 1)));
    }
    n *= 4;
  }
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Times every loop of `loops` in alternating rounds; returns the median time
// of one call (ns) for each, and the relative spread (max - min) / median.
function measure(loops, { rounds = 9, sampleNs = 25e6, warmNs = 60e6 } = {}) {
  const sizes = loops.map((loop) => {
    const deadline = process.hrtime.bigint() + BigInt(Math.round(warmNs));
    let n = 1;
    while (process.hrtime.bigint() < deadline) {
      loop(n);
      n = Math.min(n * 2, 1 << 16);
    }
    return calibrate(loop, sampleNs);
  });
  const samples = loops.map(() => []);
  for (let r = 0; r < rounds; r++) {
    const order = loops.map((_, i) => i);
    if (r % 2) order.reverse();
    for (const i of order) samples[i].push(timeBatch(loops[i], sizes[i]) / sizes[i]);
  }
  return samples.map((s) => {
    const med = median(s);
    return { ns: med, spread: (Math.max(...s) - Math.min(...s)) / med };
  });
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

function fmtTime(ns) {
  if (ns < 1e3) return `${ns.toFixed(ns < 100 ? 1 : 0)} ns`;
  if (ns < 1e6) return `${(ns / 1e3).toFixed(ns < 1e4 ? 2 : 1)} us`;
  if (ns < 1e9) return `${(ns / 1e6).toFixed(ns < 1e7 ? 2 : 1)} ms`;
  return `${(ns / 1e9).toFixed(2)} s`;
}

function fmtRate(ns, bytes) {
  const perSecond = 1e9 / ns;
  const calls = perSecond >= 1e6 ? `${(perSecond / 1e6).toFixed(2)} M calls/s` : perSecond >= 1e3
    ? `${(perSecond / 1e3).toFixed(1)} k calls/s` : `${perSecond.toFixed(1)} calls/s`;
  return bytes ? `${calls}, ${((bytes * perSecond) / 1e6).toFixed(1)} MB/s` : calls;
}

function table(header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => `| ${cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
  const out = [line(header), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`];
  for (const r of rows) out.push(line(r));
  return out.join('\n');
}

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

// Deterministic printable ASCII text, so that UTF-8 and string lengths agree
// and runs are comparable.
function asciiText(n, salt = 1) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  let x = (0x9e3779b9 ^ salt) >>> 0;
  const chunk = [];
  for (let i = 0; i < Math.min(n, 4096); i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    chunk.push(alphabet[x & 63]);
  }
  const base = chunk.join('');
  // Repeating a 4 KiB block is fine: neither side can notice it. Flatten the
  // result so every call gets the same kind of string.
  const text = base.repeat(Math.ceil(n / base.length)).slice(0, n);
  return Buffer.from(text, 'latin1').toString('latin1');
}

// A parameter object like the ones a client signs: strings and numbers.
function params(count) {
  if (count === 8) {
    return {
      uid: '100234567', roomId: 'Room-88231', ts: 1767225600, nonce: 'aZ3kQ9xW',
      score: 98765, level: 12, mode: 'Ranked', version: '2.14.3',
    };
  }
  const o = {};
  for (let i = 0; i < count; i++) {
    const key = `Param${String((i * 7919) % count).padStart(4, '0')}`;
    o[key] = i % 3 === 0 ? i * 31 : `Value-${i}`;
  }
  return o;
}

// The signature written in plain script: for-in, sort by UTF-8 bytes, join,
// ASCII lowercase, node:crypto MD5. A stand-in constant of the same length
// class as the built-in one.
const jsConstant = 'Bench-Constant-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMN';
const hashHex = typeof crypto.hash === 'function'
  ? (s) => crypto.hash('md5', s, 'hex')
  : (s) => crypto.createHash('md5').update(s).digest('hex');
function jsSignature(obj) {
  const keys = [];
  // eslint-disable-next-line guard-for-in
  for (const k in obj) keys.push([Buffer.from(k, 'utf8'), k]);
  keys.sort((a, b) => Buffer.compare(a[0], b[0]));
  let text = '';
  for (const [, k] of keys) text += `${k}=${String(obj[k])}&`;
  text += jsConstant;
  return hashHex(text.replace(/[A-Z]+/g, (m) => m.toLowerCase()));
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

// Two app folders with the package as an install leaves it (the entries,
// lib/, bin/, the defaults, and the prebuilt file for this platform with the
// digests that ship: the one of prebuilds/, else `module` stands in, as the
// package's file for `target`): `plain` declares nothing; `own` (unless
// `own` is false) declares its own values and has its module and entry made
// by `tessavo-addon build`, and "#tessavo" in its imports.
function loadingApps(module, { target = `${process.platform}-${process.arch}`, own: withOwn = true } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-bench-load-'));
  const name = require('../lib/package-files').moduleFileName(target);
  const shipped = path.join(root, 'prebuilds', target, name);
  const file = fs.existsSync(shipped) ? shipped : module;
  const bytes = fs.readFileSync(file);
  const install = (app, manifest) => {
    const pkg = path.join(app, 'node_modules', 'tessavo-addon');
    fs.mkdirSync(path.join(pkg, 'prebuilds', target), { recursive: true });
    fs.mkdirSync(path.join(pkg, 'config'));
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ private: true,
      dependencies: { 'tessavo-addon': '^1.0.0' }, ...manifest }));
    for (const f of ['index.js', 'index.mjs', 'package.json', 'config/builtin.json']) {
      fs.copyFileSync(path.join(root, f), path.join(pkg, f));
    }
    for (const dir of ['lib', 'bin']) fs.cpSync(path.join(root, dir), path.join(pkg, dir), { recursive: true });
    fs.writeFileSync(path.join(pkg, 'prebuilds', target, name), bytes);
    // The WebAssembly loader's run-time packages, as an install puts them beside the package.
    for (const dep of ['@emnapi', 'tslib']) {
      fs.symlinkSync(path.join(root, 'node_modules', dep), path.join(app, 'node_modules', dep));
    }
    fs.writeFileSync(path.join(pkg, 'prebuilds', 'digests.json'), JSON.stringify({ files: {
      [target]: { sha256: crypto.createHash('sha256').update(bytes).digest('hex'), crc32: require('node:zlib').crc32(bytes),
        size: bytes.length } } }));
    return pkg;
  };
  const plain = path.join(tmp, 'plain');
  install(plain, { name: 'bench-plain' });
  if (!withOwn) return { tmp, plain, source: path.relative(root, file) };
  const own = path.join(tmp, 'own');
  const pkg = install(own, { name: 'bench-own', imports: { '#tessavo': './tessavo/index.js' },
    'tessavo-addon': { builtin: 'tessavo.json' } });
  const settings = JSON.parse(fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8'));
  settings.playConstant = `bench-${settings.playConstant}`.slice(0, 79);
  fs.writeFileSync(path.join(own, 'tessavo.json'), JSON.stringify(settings));
  const made = spawnSync(process.execPath, [path.join(pkg, 'bin', 'tessavo.js'), 'build'], { cwd: own, encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`tessavo-addon build in ${own}: ${made.stderr}`);
  return {
    tmp, plain, own, source: path.relative(root, file),
    prebuilt: path.join(plain, 'node_modules', 'tessavo-addon', 'prebuilds', target, 'tessavo-addon.node'),
    ownModule: require('../lib/app/app-modules').appModulePath(own, null, target),
    settings: path.join(own, 'tessavo.json'),
  };
}

// The core the timed processes are pinned to: the last one this process may
// run on (so `taskset -c 9 npm run bench` times on core 9), else the last
// core of the machine.
function benchCore() {
  try {
    const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
    const last = list && /(\d+)$/.exec(list[1]);
    if (last) return Number(last[1]);
  } catch {
    // no /proc: the machine's last core
  }
  return Math.max(0, (os.availableParallelism ? os.availableParallelism() : os.cpus().length) - 1);
}

// Median wall time of whole processes `node ARGS` in `cwd` (a command may be
// { args, cwd } of its own), pinned to one core where taskset is there; the
// commands alternate, 30 runs each.
function processTimes(commands, cwd, runs = 30) {
  const core = String(benchCore());
  const pinned = spawnSync('taskset', ['-c', core, process.execPath, '-e', '0']).status === 0;
  const env = { ...process.env };
  delete env.TESSAVO_ADDON_PATH;
  const once = (command) => {
    const { args, cwd: where = cwd } = Array.isArray(command) ? { args: command } : command;
    const [cmd, cmdArgs] = pinned ? ['taskset', ['-c', core, process.execPath, ...args]] : [process.execPath, args];
    const t0 = process.hrtime.bigint();
    const r = spawnSync(cmd, cmdArgs, { cwd: where, env, stdio: 'ignore' });
    const ns = Number(process.hrtime.bigint() - t0);
    if (r.status !== 0) throw new Error(`node ${args.join(' ')} ended with status ${r.status}`);
    return ns;
  };
  const times = commands.map(() => []);
  for (const args of commands) once(args); // warm the file cache
  for (let i = 0; i < runs; i++) {
    const order = i % 2 ? [...commands.keys()].reverse() : [...commands.keys()];
    for (const k of order) times[k].push(once(commands[k]));
  }
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return { medians: times.map(median), pinned: pinned ? `pinned to core ${core}` : 'not pinned (no taskset)' };
}

function loadingFigures(module) {
  const apps = loadingApps(module);
  try {
    const bare = (file) => ['-e', `require(${JSON.stringify(file)})`];
    const plain = processTimes([['-e', '0'], bare(apps.prebuilt), ['-e', "require('tessavo-addon')"]], apps.plain);
    const withSettings = processTimes([bare(apps.ownModule), ['-e', "require('#tessavo')"]], apps.own);
    fs.renameSync(apps.settings, `${apps.settings}.away`);
    const shipped = processTimes([bare(apps.ownModule), ['-e', "require('#tessavo')"]], apps.own);
    const ms = (ns) => `${(ns / 1e6).toFixed(1)} ms`;
    const [base, prebuilt, entry] = plain.medians;
    const row = (figure, [against, ns], target) => [figure, ms(ns), ms(against), (ns / against).toFixed(3),
      target ? `<= ${target}` : 'report', target ? (ns / against <= target ? 'yes' : 'NO') : '-'];
    console.log(`\n== Loading (median of 30 whole processes each, ${plain.pinned}; prebuilt file: ${apps.source}) ==\n`);
    console.log(`node -e 0: ${ms(base)}\n`);
    console.log(table(['figure', 'time', 'bare require of its .node file', 'ratio', 'target', 'met?'], [
      row("require('tessavo-addon'), an app that declares nothing", [prebuilt, entry], 1.05),
      row("require('#tessavo'), an app with own values, no settings file (as shipped)", shipped.medians, 1.05),
      row("require('#tessavo'), an app with own values, its settings file there", withSettings.medians),
    ]));
  } finally {
    fs.rmSync(apps.tmp, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Main
// ---------------------------------------------------------------------------

function main() {
  const started = process.hrtime.bigint();
  if (args.has('--loading')) {
    loadingFigures(path.join(root, 'build', 'Release', 'tessavo-addon.node'));
    return;
  }
  if (!args.has('--no-build')) build();

  const addon = require(path.join(benchBuild, 'Release', 'tessavo-addon.node'));
  const floor = require(path.join(benchBuild, 'Release', 'tessavo-bench.node'));

  const KiB = 1024;
  const MiB = 1024 * 1024;
  const seed = '0F1E2D3C-4B5A-6978-8796-A5B4C3D2';
  const texts = new Map();
  const textOf = (n) => {
    if (!texts.has(n)) texts.set(n, asciiText(n, n));
    return texts.get(n);
  };
  const cipherTexts = new Map();
  const cipherOf = (n) => {
    if (!cipherTexts.has(n)) cipherTexts.set(n, addon.testRC6Encrypt(textOf(n), seed));
    return cipherTexts.get(n);
  };

  // Sanity: the peers compute the same digest, so the comparison is fair.
  for (const n of [16, KiB, MiB]) {
    const s = textOf(n);
    if (addon.md5(s) !== crypto.createHash('md5').update(s).digest('hex')) {
      throw new Error(`md5 of ${n} bytes differs from node:crypto`);
    }
  }
  if (addon.testRC6Decrypt(cipherOf(MiB), seed) !== textOf(MiB)) throw new Error('cipher round trip failed');
  if (floor.keyStream(seed, MiB) !== floor.keyStreamBatched(seed, MiB)) throw new Error('key stream floors differ');

  const md5Peers = (n) => {
    const s = textOf(n);
    return {
      module: loopOf(() => addon.md5(s)),
      createHash: loopOf(() => crypto.createHash('md5').update(s).digest('hex')),
      hash: loopOf(() => hashHex(s)),
    };
  };

  // ---- 1. comparison table -------------------------------------------------
  const rows = [];
  const absolute = [];
  const compare = (figure, moduleLoop, others, opts = {}) => {
    const results = measure([moduleLoop, ...others.map((o) => o.loop)], opts);
    others.forEach((o, i) => {
      const ratio = results[i + 1].ns / results[0].ns;
      const target = o.target === undefined ? 'report' : `>= ${o.target}`;
      const met = o.target === undefined ? '-' : ratio >= o.target ? 'yes' : 'NO';
      rows.push([`${figure} vs ${o.name}`, fmtTime(results[0].ns), fmtTime(results[i + 1].ns),
        ratio.toFixed(2), target, met]);
    });
    return results[0].ns;
  };

  for (const [n, label, t1, t2] of [[16, '16 B', 5, 2], [KiB, '1 KiB', 1.4, 1.0], [MiB, '1 MiB', 1.0, 1.0]]) {
    const p = md5Peers(n);
    const ns = compare(`md5 ${label}`, p.module, [
      { name: 'createHash', loop: p.createHash, target: t1 },
      { name: 'crypto.hash', loop: p.hash, target: t2 },
    ]);
    absolute.push([`md5 ${label}`, fmtTime(ns), fmtRate(ns, n)]);
  }

  {
    const obj = params(8);
    const ns = compare('getPlaySignature 8 props', loopOf(() => addon.getPlaySignature(obj)), [
      { name: 'signatureFloor', loop: loopOf(() => floor.signatureFloor(obj)), target: 0.8 },
      { name: 'plain JS', loop: loopOf(() => jsSignature(obj)) },
    ]);
    absolute.push(['getPlaySignature 8 props', fmtTime(ns), fmtRate(ns)]);
  }
  for (const count of [64, 512]) {
    const obj = params(count);
    compare(`getPlaySignature ${count} props`, loopOf(() => addon.getPlaySignature(obj)), [
      { name: 'signatureFloor', loop: loopOf(() => floor.signatureFloor(obj)), target: 0.8 },
    ]);
  }

  {
    const plain = textOf(MiB);
    const cipher = cipherOf(MiB);
    const stream = loopOf(() => floor.keyStream(seed, MiB));
    const batched = loopOf(() => floor.keyStreamBatched(seed, MiB));
    // The batched key stream plus the host's own price for strings of these
    // sizes (reading the argument, making the result): what a call would
    // cost if its rounds and base64 were free.
    const encText = loopOf(() => floor.keyStreamText(seed, MiB, plain, cipher.length));
    const decText = loopOf(() => floor.keyStreamText(seed, MiB, cipher, plain.length));
    const opts = { rounds: 7, sampleNs: 40e6 };
    const enc = compare('testRC6Encrypt 1 MiB', loopOf(() => addon.testRC6Encrypt(plain, seed)), [
      { name: 'keyStream', loop: stream, target: 0.5 },
      { name: 'keyStream batched', loop: batched, target: 0.6 },
      { name: 'keyStream batched + host strings', loop: encText },
    ], opts);
    const dec = compare('testRC6Decrypt 1 MiB', loopOf(() => addon.testRC6Decrypt(cipher, seed)), [
      { name: 'keyStream', loop: stream, target: 0.5 },
      { name: 'keyStream batched', loop: batched, target: 0.6 },
      { name: 'keyStream batched + host strings', loop: decText },
    ], opts);
    absolute.push(['testRC6Encrypt 1 MiB', fmtTime(enc), fmtRate(enc, MiB)]);
    absolute.push(['testRC6Decrypt 1 MiB', fmtTime(dec), fmtRate(dec, MiB)]);
  }

  {
    const ns = compare('getPK', loopOf(() => addon.getPK()), [
      { name: 'empty', loop: loopOf(() => floor.empty()), target: 0.7 },
      { name: 'keyTextFloor', loop: loopOf(() => floor.keyTextFloor()) },
    ]);
    absolute.push(['getPK', fmtTime(ns), fmtRate(ns)]);
  }

  console.log('\n== Module against peers and floors (ratio = other / module; above 1 the module is faster) ==\n');
  console.log(table(['figure', 'module', 'other', 'ratio', 'target', 'met?'], rows));

  // ---- 2. absolute figures -------------------------------------------------
  {
    const obj = params(8);
    const key = Buffer.from(asciiText(64, 7), 'latin1').toString('base64');
    const others = [
      ['getScoreSignature 8 props', () => addon.getScoreSignature(obj)],
      ['getChatroomSignKey', () => addon.getChatroomSignKey('100234567', 'Room-88231', 1767225600, 'aZ3kQ9xW')],
      ['getXD', () => addon.getXD(1767225600, '100234567')],
      ['getSignKey (64-byte key)', () => addon.getSignKey(key)],
      ['floor: empty', () => floor.empty()],
      ['floor: keyTextFloor', () => floor.keyTextFloor()],
      ['floor: signatureFloor 8 props', () => floor.signatureFloor(obj)],
      ['floor: keyStream 1 MiB', () => floor.keyStream(seed, MiB), MiB],
      ['floor: keyStream batched 1 MiB', () => floor.keyStreamBatched(seed, MiB), MiB],
    ];
    const results = measure(others.map(([, fn]) => loopOf(fn)), { rounds: 5, sampleNs: 20e6, warmNs: 40e6 });
    others.forEach(([name, , bytes], i) => absolute.push([name, fmtTime(results[i].ns), fmtRate(results[i].ns, bytes)]));
  }
  console.log('\n== Absolute figures ==\n');
  console.log(table(['figure', 'per call', 'rate'], absolute));

  loadingFigures(path.join(benchBuild, 'Release', 'tessavo-addon.node'));
  wasmFigures(addon, textOf);

  if (args.has('--quick')) {
    console.log(`\nrun took ${(Number(process.hrtime.bigint() - started) / 1e9).toFixed(1)} s (sink ${sink & 1})`);
    return;
  }

  // ---- 3. scaling ------------------------------------------------------------
  const scaling = [];
  for (const count of [1, 8, 64, 512]) {
    const obj = params(count);
    const [m, f, j] = measure([
      loopOf(() => addon.getPlaySignature(obj)),
      loopOf(() => floor.signatureFloor(obj)),
      loopOf(() => jsSignature(obj)),
    ], { rounds: 5, sampleNs: 15e6, warmNs: 30e6 });
    scaling.push([`getPlaySignature ${count} props`, fmtTime(m.ns), `floor ${fmtTime(f.ns)}`,
      (f.ns / m.ns).toFixed(2), `plain JS ${fmtTime(j.ns)}`, (j.ns / m.ns).toFixed(2)]);
  }
  for (const [n, label] of [[16, '16 B'], [KiB, '1 KiB'], [64 * KiB, '64 KiB'], [MiB, '1 MiB'], [16 * MiB, '16 MiB']]) {
    const plain = textOf(n);
    const cipher = cipherOf(n);
    const big = n >= MiB;
    const opts = { rounds: big ? 3 : 5, sampleNs: big ? 60e6 : 15e6, warmNs: big ? 60e6 : 30e6 };
    const [enc, dec, ks] = measure([
      loopOf(() => addon.testRC6Encrypt(plain, seed)),
      loopOf(() => addon.testRC6Decrypt(cipher, seed)),
      loopOf(() => floor.keyStream(seed, n)),
    ], opts);
    scaling.push([`testRC6Encrypt ${label}`, fmtTime(enc.ns), `keyStream ${fmtTime(ks.ns)}`,
      (ks.ns / enc.ns).toFixed(2), fmtRate(enc.ns, n), '']);
    scaling.push([`testRC6Decrypt ${label}`, fmtTime(dec.ns), `keyStream ${fmtTime(ks.ns)}`,
      (ks.ns / dec.ns).toFixed(2), fmtRate(dec.ns, n), '']);
    const p = md5Peers(n);
    const [mm, hh] = measure([p.module, p.hash], opts);
    scaling.push([`md5 ${label}`, fmtTime(mm.ns), `crypto.hash ${fmtTime(hh.ns)}`,
      (hh.ns / mm.ns).toFixed(2), fmtRate(mm.ns, n), '']);
  }
  console.log('\n== Scaling (ratio = other / module) ==\n');
  console.log(table(['figure', 'module', 'other', 'ratio', 'rate / plain JS', 'ratio'], scaling));

  // ---- 4. own values: every target's module -----------------------------------
  if (!args.has('--quick')) ownValuesFigures();

  // ---- 5. core benchmark -----------------------------------------------------
  console.log('\n== Core library (Google Benchmark) ==\n');
  const core = path.join(coreBuild, 'bench', 'tessavo_core_bench');
  const out = spawnSync(core, ['--benchmark_min_time=0.2'], { encoding: 'utf8' });
  if (out.error || out.status !== 0) {
    console.log(`core benchmark did not run: ${out.error ? out.error.message : `status ${out.status}`}`);
    if (out.stderr) console.log(out.stderr);
  } else {
    process.stdout.write(out.stdout);
  }

  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(`\nnode ${process.version}, ${os.cpus()[0].model}, ${os.cpus().length} cpus; run took ${seconds.toFixed(1)} s (sink ${sink & 1})`);
}

// The WebAssembly build against the native module, in this run: the hot
// paths as ratios (native time / WebAssembly time, so 1 is as fast), with
// the goals, and the loading of the package with each as its prebuilt file.
function wasmFigures(addon, textOf) {
  const wasmFile = path.join(root, 'build', 'wasm32-wasi', 'tessavo-addon.wasm');
  const wasm = require('../lib/trust/wasm-module').loadWasmModule(wasmFile);
  const seed = '0F1E2D3C-4B5A-6978-8796-A5B4C3D2';
  const KiB = 1024;
  const MiB = 1024 * 1024;
  // A parameter object whose signature text is about 1 KiB.
  const kibParams = Object.fromEntries(Array.from({ length: 16 }, (_, i) => [`param${i}`, asciiText(56, i + 3)]));
  const rows = [];
  const pair = (figure, call, goal, opts) => {
    if (JSON.stringify(call(wasm)) !== JSON.stringify(call(addon))) throw new Error(`${figure}: the two modules differ`);
    const [native, web] = measure([loopOf(() => call(addon)), loopOf(() => call(wasm))], opts);
    const ratio = native.ns / web.ns;
    rows.push([figure, fmtTime(native.ns), fmtTime(web.ns), ratio.toFixed(2), goal ? `>= ${goal}` : 'report',
      goal ? (ratio >= goal ? 'yes' : 'NO') : '-']);
  };
  const big = { rounds: 5, sampleNs: 40e6 };
  const kib = textOf(KiB);
  const mib = textOf(MiB);
  const cipher = addon.testRC6Encrypt(mib, seed);
  pair('md5 16 B', (m) => m.md5('0123456789abcdef'));
  pair('md5 1 KiB', (m) => m.md5(kib), 0.5);
  pair('md5 1 MiB', (m) => m.md5(mib), undefined, big);
  pair('getPlaySignature 8 props', (m) => m.getPlaySignature(params(8)));
  pair('getPlaySignature 1 KiB of pairs', (m) => m.getPlaySignature(kibParams), 0.5);
  pair('getChatroomSignKey', (m) => m.getChatroomSignKey('100234567', 'Room-88231', 1767225600, 'aZ3kQ9xW'));
  pair('getXD', (m) => m.getXD(1767225600, '100234567'));
  pair('getPK', (m) => m.getPK());
  pair('testRC6Encrypt 1 MiB', (m) => m.testRC6Encrypt(mib, seed), 0.3, big);
  pair('testRC6Decrypt 1 MiB', (m) => m.testRC6Decrypt(cipher, seed), 0.3, big);
  console.log('\n== WebAssembly build against the native module (ratio = native / WebAssembly; 1 is as fast) ==\n');
  console.log(table(['figure', 'native', 'WebAssembly', 'ratio', 'goal', 'met?'], rows));

  const native = loadingApps(path.join(benchBuild, 'Release', 'tessavo-addon.node'), { own: false });
  const web = loadingApps(wasmFile, { target: 'wasm32-wasi', own: false });
  try {
    const args = ['-e', "require('tessavo-addon')"];
    const { medians: [a, d], pinned } = processTimes([{ args, cwd: native.plain }, { args, cwd: web.plain }]);
    const ms = (ns) => `${(ns / 1e6).toFixed(1)} ms`;
    console.log(`\n== Loading the WebAssembly build (median of 30 whole processes each, ${pinned}) ==\n`);
    console.log(table(['figure', 'time', 'beyond the native file', 'goal', 'met?'], [
      [`require('tessavo-addon'), the native file (${native.source})`, ms(a), '-', '-', '-'],
      [`require('tessavo-addon'), the WebAssembly file (${web.source})`, ms(d), ms(d - a), '<= 30.0 ms',
        d - a <= 30e6 ? 'yes' : 'NO'],
    ]));
  } finally {
    for (const { tmp } of [native, web]) fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// The time of `tessavo-addon build --target all` (every target's module
// made from its prebuilt file) against a build from source of this machine's
// module (`--from-source`), in an app that declares its own values and takes
// the package from this checkout. Each is timed as the command, start to end,
// the median of three runs for the first, one run for the second.
function ownValuesFigures() {
  const fs = require('node:fs');
  const { prebuiltTargets } = require('../lib/settings/sealed-module');
  const targets = prebuiltTargets(root);
  console.log('\n== Own values: the modules of an app ==\n');
  if (!targets.length) {
    console.log('no prebuilt files (npm run prebuilds makes them): nothing to measure');
    return;
  }
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-bench-app-'));
  try {
    fs.mkdirSync(path.join(app, 'node_modules'));
    fs.symlinkSync(root, path.join(app, 'node_modules', 'tessavo-addon'), 'dir');
    const values = JSON.parse(fs.readFileSync(path.join(root, 'config', 'builtin.json'), 'utf8'));
    fs.writeFileSync(path.join(app, 'values.json'), JSON.stringify({ ...values,
      playConstant: crypto.randomBytes(54).toString('base64') }, null, 2));
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'bench-app', private: true,
      dependencies: { 'tessavo-addon': '*' }, 'tessavo-addon': { builtin: 'values.json' } }));
    const timed = (extra) => {
      const t0 = process.hrtime.bigint();
      const r = spawnSync(process.execPath, [path.join(root, 'bin', 'tessavo.js'), 'build', ...extra],
        { cwd: app, encoding: 'utf8', env: { ...process.env, TESSAVO_BUILTIN: '' } });
      const ns = Number(process.hrtime.bigint() - t0);
      if (r.status !== 0) throw new Error(`tessavo-addon build ${extra.join(' ')}: ${r.stderr}`);
      return ns;
    };
    const all = median([0, 1, 2].map(() => timed(['--target', 'all'])));
    const source = timed(['--from-source']);
    console.log(table(['figure', 'time', 'per target'], [
      [`build --target all (${targets.length} targets, from the prebuilt files)`, fmtTime(all), fmtTime(all / targets.length)],
      [`build --from-source (${process.platform}-${process.arch} only)`, fmtTime(source), fmtTime(source)],
      ['ratio (source build of one / all from prebuilt files)', (source / all).toFixed(1), ''],
    ]));
  } finally {
    fs.rmSync(app, { recursive: true, force: true });
  }
}

try {
  main();
} catch (err) {
  console.error(`bench: ${err.message}`);
  process.exit(1);
}
