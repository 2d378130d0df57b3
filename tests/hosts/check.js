'use strict';
// The cross-host check, run under each host (Node, Bun, Deno):
//
//   <host> tests/hosts/check.js OUT.json     (Deno: deno run -A ...)
//
// Calls every export over the shared table of cases.js, on the raw module
// (require of the module file), on the package entry by require and by
// import, in the main thread and then in a worker thread, and runs the
// command-line tool over its table; writes all outcomes to OUT.json. The
// reports that `test` writes go to standard output, which the stage compares
// too. scripts/hosts.js compares each host's outcomes with those of the Node
// that runs the test stage.
//
// Messages that are the host's own words (a symbol that cannot become a
// string, a revoked proxy, a JSON syntax error) are replaced by a name,
// after asking this host for its wording of the same fault.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { spawnSync } = require('node:child_process');
const { Worker, isMainThread, parentPort } = require('node:worker_threads');
const { cases, CLI } = require('./cases');

const root = path.resolve(__dirname, '..', '..');
const { addonPath, nodeCommand } = require('../node/support/addon');

function messageOf(f) {
  try {
    f();
  } catch (err) {
    return err && err.message;
  }
  return undefined;
}

// This host's wording of the faults whose message is the host's.
function hostMessages() {
  const { proxy, revoke } = Proxy.revocable({}, {});
  revoke();
  const words = [
    ['symbol to string', messageOf(() => `${Symbol('s')}`)],
    ['object without a primitive value', messageOf(() => `${Object.create(null)}`)],
  ];
  // Every operation on a revoked proxy: one fault, whatever the operation.
  for (const op of [() => proxy.toString, () => { for (const k in proxy) return k; }, () => Object.getPrototypeOf(proxy),
    () => Object.keys(proxy), () => `${proxy}`]) {
    words.push(['revoked proxy', messageOf(op)]);
  }
  for (const text of ['{bad json', '42x']) words.push([`JSON ${text}`, messageOf(() => JSON.parse(text))]);
  return words.filter(([, said]) => said);
}

function normalise(text, words) {
  let out = text;
  for (const [name, said] of words) out = out.split(said).join(`<host: ${name}>`);
  return out;
}

// Long results are kept as their digest.
function plain(value) {
  if (typeof value === 'string' && value.length > 256) {
    return `${value.length} characters, sha256 ${crypto.createHash('sha256').update(value).digest('hex')}`;
  }
  return value;
}

// One call's outcome, as plain data.
function outcome(addon, c, words) {
  const thrown = new Error('thrown by the case');
  let args;
  try {
    args = c.args(addon, thrown);
  } catch (err) {
    return { setup: String(err) };
  }
  try {
    const value = addon[c.fn](...args);
    if (c.fn === 'test') return { same: value === args[0] };
    return { value: plain(value) };
  } catch (err) {
    if (err === thrown) return { threw: 'the case\'s own error' };
    const isError = err instanceof Error;
    return {
      threw: isError ? err.constructor.name : typeof err,
      message: normalise(isError ? err.message : String(err), words),
      code: isError ? err.code : undefined,
    };
  }
}

// Values whose string conversion is the host's own text: a function's
// source (Bun writes it differently), and for a parameter object every member
// that is a function (a Buffer's inherited methods, whose source also changes
// between Node versions). Such a case is checked within the host: the same
// call with the host's conversion done first must give the same outcome.
const isSourceText = (v) => typeof v === 'function' && v.toString === Function.prototype.toString;

function hostText(c, v) {
  if (c.kind === 'convert') return isSourceText(v);
  if (c.kind !== 'object' || v === null || (typeof v !== 'object' && typeof v !== 'function')) return false;
  try {
    for (const k in v) if (typeof v[k] === 'function') return true; // eslint-disable-line guard-for-in
  } catch {
    return false;
  }
  return false;
}

function converted(c, v) {
  if (c.kind === 'convert') return String(v);
  const o = {};
  for (const k in v) o[k] = typeof v[k] === 'function' ? String(v[k]) : v[k]; // eslint-disable-line guard-for-in
  return o;
}

function table(addon, words) {
  const out = {};
  for (const c of cases()) {
    const probe = c.kind ? c.args(addon, new Error('probe')) : [];
    const pos = probe.findIndex((v, i) => c.kind && hostText(c, v) && i === c.pos);
    if (pos < 0) {
      out[c.name] = outcome(addon, c, words);
      continue;
    }
    const twin = { ...c, args: (a, thrown) => c.args(a, thrown).map((v, i) => (i === pos ? converted(c, v) : v)) };
    const a = outcome(addon, c, words);
    const b = outcome(addon, twin, words);
    out[c.name] = { sameAsHostConversion: JSON.stringify(a) === JSON.stringify(b) };
  }
  return out;
}

async function loadings() {
  const words = hostMessages();
  const raw = require(path.join(root, 'tests', 'node', 'support', 'addon.js')).load(addonPath);
  const cjs = require(path.join(root, 'index.js'));
  const esm = await import(pathToFileURL(path.join(root, 'index.mjs')).href);
  return {
    rawKeys: Object.keys(raw),
    rawExportsIsSelf: raw.exports === raw,
    cjsKeys: Object.keys(cjs),
    esmKeys: Object.keys(esm).sort(),
    esmDefaultIsEntry: esm.default === cjs,
    sameFunctions: Object.keys(cjs).every((k) => cjs[k] === raw[k] && esm[k] === raw[k]),
    raw: table(raw, words),
    cjs: table(cjs, words),
    esm: table(esm, words),
  };
}

// The host's command for running a script file.
function scriptCommand(file) {
  return globalThis.Deno ? ['run', '-A', file] : [file];
}

function cli(words) {
  const tool = path.join(root, 'bin', 'tessavo.js');
  return CLI.map(([args, input]) => {
    // A node under an emulator starts its children through the emulator too.
    const r = spawnSync(...nodeCommand([...scriptCommand(tool), ...args]), {
      cwd: root, input: input || '', encoding: 'utf8', timeout: 60_000,
    });
    return { args, input, status: r.status, signal: r.signal, stdout: r.stdout, stderr: normalise(r.stderr, words) };
  });
}

async function main() {
  if (!isMainThread) {
    parentPort.postMessage(await loadings());
    return;
  }
  const out = process.argv[2];
  const main = await loadings();
  const worker = await new Promise((resolve, reject) => {
    const w = new Worker(__filename);
    let got;
    w.on('message', (m) => { got = m; });
    w.on('error', reject);
    w.on('exit', (code) => (got ? resolve(got) : reject(new Error(`the worker ended with ${code} and no result`))));
  });
  fs.writeFileSync(out, JSON.stringify({ main, worker, cli: cli(hostMessages()) }, (k, v) => (typeof v === 'bigint' ? `${v}n` : v)));
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
