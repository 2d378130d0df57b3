'use strict';
// test(value): sixteen lines "label: 0|1" on standard output, one per way the
// host classifies the first argument, and the argument handed back. Each case
// runs in a child process whose standard output is captured.

const test = require('node:test');
const assert = require('node:assert/strict');

const { addonPath, loadCode, nodeCommand, runNode } = require('./support/addon');

const LABELS = ['array', 'arraybuffer', 'boolean', 'buffer', 'dataview', 'empty', 'external', 'function', 'null',
  'number', 'object', 'promise', 'string', 'symbol', 'typedarray', 'undefined'];
const MARK = '@@tessavo-type-report ';

// Lines of the child's output. On Windows the C++ stream may end its lines
// with CR LF (it does when standard output is a file).
const linesOf = (text) => text.split(process.platform === 'win32' ? /\r?\n/ : '\n');

// The sixteen lines expected when exactly the named rows hold.
const report = (...holding) => LABELS.map((label) => `${label}: ${holding.includes(label) ? 1 : 0}`);

// Runs `call` (an expression using `addon` and `value`) in a child whose
// `value` is `valueCode`, and returns the lines before the marker and the
// child's verdict on the result.
function runChild(valueCode, call, after = '') {
  const code = `
    const addon = ${loadCode()};
    const value = ${valueCode};
    const result = ${call};
    process.stdout.write(${JSON.stringify(MARK)} + JSON.stringify({
      same: Object.is(result, value), type: typeof result,
    }) + '\\n');
    ${after}
  `;
  const r = runNode(['-e', code], {
    env: { ...process.env, TESSAVO_ADDON_PATH: addonPath }, encoding: 'utf8', timeout: 60000,
  });
  const shown = `status ${r.status}, signal ${r.signal}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;
  return { r, shown };
}

function reportOf(valueCode, call) {
  const { r, shown } = runChild(valueCode, call);
  assert.equal(r.status, 0, shown);
  const lines = linesOf(r.stdout);
  const at = lines.findIndex((l) => l.startsWith(MARK));
  assert.ok(at >= 0, shown);
  assert.deepEqual(lines.slice(at + 1), [''], `nothing after the marker: ${shown}`);
  return { lines: lines.slice(0, at), verdict: JSON.parse(lines[at].slice(MARK.length)) };
}

// [what, value as code, the rows that hold]
const ROWS = [
  ['undefined', 'undefined', ['undefined']],
  ['null', 'null', ['null']],
  ['true', 'true', ['boolean']],
  ['false', 'false', ['boolean']],
  ['0', '0', ['number']],
  ['NaN', 'NaN', ['number']],
  ['-0', '-0', ['number']],
  ['the empty string', '""', ['string']],
  ['a string', '"s"', ['string']],
  ['a symbol', 'Symbol()', ['symbol']],
  ['a plain object', '({})', ['object']],
  ['an array', '[]', ['array', 'object']],
  ['a function', '(function f() {})', ['function', 'object']],
  ['an arrow function', '(() => 1)', ['function', 'object']],
  ['a promise', 'Promise.resolve()', ['object', 'promise']],
  ['an array buffer', 'new ArrayBuffer(1)', ['arraybuffer', 'object']],
  // The host's buffer test holds for every view on an array buffer, not for
  // Buffers alone: the report passes its answer on as it is.
  ['a data view', 'new DataView(new ArrayBuffer(1))', ['buffer', 'dataview', 'object']],
  ['a Buffer', 'Buffer.from("x")', ['buffer', 'object', 'typedarray']],
  ['a Uint8Array', 'new Uint8Array(1)', ['buffer', 'object', 'typedarray']],
  ['a Float64Array', 'new Float64Array(2)', ['buffer', 'object', 'typedarray']],
  ['a String object', 'new String("s")', ['object']],
  ['a big integer', '1n', []],
];

for (const [what, valueCode, holding] of ROWS) {
  test(`test(${what}) reports ${holding.join(', ') || 'nothing'} and returns the same value`, () => {
    const { lines, verdict } = reportOf(valueCode, 'addon.test(value)');
    assert.deepEqual(lines, report(...holding));
    assert.equal(verdict.same, true);
  });
}

test('test() without an argument reports undefined and returns undefined', () => {
  const { lines, verdict } = reportOf('undefined', 'addon.test()');
  assert.deepEqual(lines, report('undefined'));
  assert.deepEqual(verdict, { same: true, type: 'undefined' });
});

test('only the first argument is reported and returned', () => {
  const cases = [
    ['"first"', 'addon.test(value, 1, null, {}, [])', ['string']],
    ['({})', 'addon.test(value, "second")', ['object']],
    ['undefined', 'addon.test(value, "second", 3)', ['undefined']],
    ['[1]', 'addon.test(value, ...Array(1000).fill(Symbol()))', ['array', 'object']],
  ];
  for (const [valueCode, call, holding] of cases) {
    const { lines, verdict } = reportOf(valueCode, call);
    assert.deepEqual(lines, report(...holding), call);
    assert.equal(verdict.same, true, call);
  }
});

test('several calls write their reports one after another', () => {
  const { lines, verdict } = reportOf('[1, "s", null]', 'value.map((v) => addon.test(v)) && value');
  assert.deepEqual(lines, [...report('number'), ...report('string'), ...report('null')]);
  assert.equal(verdict.same, true);
});

test('every line is flushed as it is written: a process killed after the call keeps its report', () => {
  const { r, shown } = runChild('"s"', 'addon.test(value)', "process.kill(process.pid, 'SIGKILL');");
  // Windows has no signals: the kill ends the process at once with status 1.
  if (process.platform === 'win32') assert.equal(r.status, 1, shown);
  else assert.equal(r.signal, 'SIGKILL', shown);
  const lines = linesOf(r.stdout);
  assert.deepEqual(lines.slice(0, 16), report('string'), shown);
  assert.ok(lines[16].startsWith(MARK), shown);
});

// Once a worker thread has started, Node keeps standard output non-blocking;
// a reader slower than the writer then fills the pipe. No line may be lost.
test('reports written to a full non-blocking pipe all arrive, in order', { skip: process.platform === 'win32' }, async () => {
  const calls = 4000;
  const code = `
    const { Worker } = require('node:worker_threads');
    const addon = ${loadCode()};
    new Worker('0', { eval: true }).on('exit', () => {
      for (let i = 0; i < ${calls}; i++) addon.test(i % 2 ? 'text' : i);
    });
  `;
  const { spawn } = require('node:child_process');
  const child = spawn(...nodeCommand(['-e', code]), {
    env: { ...process.env, TESSAVO_ADDON_PATH: addonPath }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  // Read nothing for a while, so the pipe fills up, then everything.
  child.stdout.pause();
  setTimeout(() => child.stdout.resume(), 500);
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const [status, signal] = await new Promise((resolve) => child.on('close', (c, s) => resolve([c, s])));
  assert.equal(status, 0, `status ${status}, signal ${signal}: ${err}`);
  const expected = Array.from({ length: calls }, (_, i) => report(i % 2 ? 'string' : 'number')).flat();
  const lines = linesOf(out).slice(0, -1);
  assert.equal(lines.length, expected.length, `${lines.length} of ${expected.length} lines arrived`);
  assert.deepEqual(lines, expected);
});
